// Backgrounds, premultiplied compositing and the contact sheet with its bitmap-font labels.
#include "host/media/Composite.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace host {
namespace {

// With the gap below, a character takes 4 font pixels across, which TextWidth and DrawText both
// rely on.
constexpr int kGlyphWidth = 3, kGlyphHeight = 5;
// Columns between characters, in font pixels.
constexpr int kGlyphGap = 1;

// Rows top to bottom, three bits each, the high bit on the left.
struct Glyph {
    char c;
    std::uint8_t rows[kGlyphHeight];
};
constexpr Glyph kFont[] = {
    {'0', {7, 5, 5, 5, 7}},
    {'1', {2, 6, 2, 2, 7}},
    {'2', {7, 1, 7, 4, 7}},
    {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}},
    {'5', {7, 4, 7, 1, 7}},
    {'6', {7, 4, 7, 5, 7}},
    {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}},
    {'9', {7, 5, 7, 1, 7}},
    {'.', {0, 0, 0, 0, 2}},
    {':', {0, 2, 0, 2, 0}},
    {'s', {3, 4, 2, 1, 6}},
    {'-', {0, 0, 7, 0, 0}},
    // Capitals for the live window's parameter list (lower case is drawn as capitals, except
    // 's', kept for the sheet's times).
    {'A', {2, 5, 7, 5, 5}},
    {'B', {6, 5, 6, 5, 6}},
    {'C', {3, 4, 4, 4, 3}},
    {'D', {6, 5, 5, 5, 6}},
    {'E', {7, 4, 6, 4, 7}},
    {'F', {7, 4, 6, 4, 4}},
    {'G', {3, 4, 5, 5, 3}},
    {'H', {5, 5, 7, 5, 5}},
    {'I', {7, 2, 2, 2, 7}},
    {'J', {1, 1, 1, 5, 2}},
    {'K', {5, 5, 6, 5, 5}},
    {'L', {4, 4, 4, 4, 7}},
    {'M', {5, 7, 7, 5, 5}},
    {'N', {6, 5, 5, 5, 5}},
    {'O', {2, 5, 5, 5, 2}},
    {'P', {6, 5, 6, 4, 4}},
    {'Q', {2, 5, 5, 6, 3}},
    {'R', {6, 5, 6, 5, 5}},
    {'S', {3, 4, 2, 1, 6}},
    {'T', {7, 2, 2, 2, 2}},
    {'U', {5, 5, 5, 5, 7}},
    {'V', {5, 5, 5, 5, 2}},
    {'W', {5, 5, 7, 7, 5}},
    {'X', {5, 5, 2, 5, 5}},
    {'Y', {5, 5, 2, 2, 2}},
    {'Z', {7, 1, 2, 4, 7}},
    {'>', {4, 2, 1, 2, 4}},
    {'=', {0, 7, 0, 7, 0}},
    {'_', {0, 0, 0, 0, 7}},
    {'/', {1, 1, 2, 4, 4}},
    {'(', {1, 2, 2, 2, 1}},
    {')', {4, 2, 2, 2, 4}},
    {'%', {5, 1, 2, 4, 5}},
    {'+', {0, 2, 7, 2, 0}},
    {',', {0, 0, 0, 2, 4}},
    {'#', {5, 7, 5, 7, 5}},
};

// Looks for the character itself first and then for its capital, which is how 's' keeps its own
// shape while 'a' is drawn as 'A'. Returns null when neither is in the font.
const Glyph* FindGlyph(char c) {
    for (const auto& g : kFont)
        if (g.c == c) return &g;
    // toupper is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast.
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& g : kFont)
        if (g.c == upper) return &g;
    return nullptr;
}

// One channel of premultiplied "over": the top as it is, plus what its alpha lets through of the
// bottom. With top 100, alpha 128 and bottom 200 this is 100 + (200 * 127 + 127) / 255 = 200.
std::uint8_t Over(unsigned top, unsigned topAlpha, unsigned bottom) {
    // round(bottom * (255 - a) / 255): 255 is odd, so adding 127 never meets a tie.
    const unsigned v = top + (bottom * (255u - topAlpha) + 127u) / 255u;
    // A top colour brighter than its alpha can push the sum past 255; the cap keeps it from
    // wrapping round to a dark value.
    return static_cast<std::uint8_t>(std::min(v, 255u));
}

// The value of one hexadecimal digit in either case, or -1 for another character, which
// ParseBackground turns into its error.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Sheet layout.
constexpr int kSheetColumns = 4;
// Left around the sheet's edge and after each cell, to the right and below.
constexpr int kSheetMargin = 8;
// Rows between a picture and its label.
constexpr int kLabelGap = 3;
constexpr std::uint8_t kSheetGrey = 32;
constexpr std::uint8_t kLabelColour[3] = {235, 235, 235};

}  // namespace

// Builds the result aside and writes out at the end, so a text that is refused leaves the caller's
// background as it was. The names are matched exactly, in lower case.
bool ParseBackground(const std::string& text, Background* out, std::string* error) {
    Background b;
    if (text == "transparent")
        b.kind = Background::Kind::kTransparent;
    else if (text == "checker")
        b.kind = Background::Kind::kChecker;
    else if (text == "input")
        b.kind = Background::Kind::kInput;
    else if (text == "black" || text == "white") {
        b.kind = Background::Kind::kColour;
        const std::uint8_t v = text == "black" ? 0 : 255;
        b.rgb[0] = b.rgb[1] = b.rgb[2] = v;
    } else if (text.size() == 7 && text[0] == '#') {
        b.kind = Background::Kind::kColour;
        // Two digits per channel, starting after the '#': for #0a1b2c the first pass reads '0' and
        // 'a' and gives 10, the second gives 27 and the third 44.
        for (int i = 0; i < 3; ++i) {
            const int hi = HexDigit(text[1 + 2 * i]), lo = HexDigit(text[2 + 2 * i]);
            if (hi < 0 || lo < 0) {
                *error = "bad background \"" + text + "\" (a colour is #rrggbb in hexadecimal)";
                return false;
            }
            b.rgb[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
    } else {
        *error = "bad background \"" + text + "\" (valid: transparent, black, white, checker, #rrggbb, input)";
        return false;
    }
    *out = b;
    return true;
}

Image Checkerboard(int width, int height) {
    Image img;
    img.Allocate(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = img.Pixel(x, y);
            // Square columns and rows are counted by integer division, and an even sum is light,
            // so the top left square is light and neighbours alternate.
            const bool light = ((x / kCheckerSquare) + (y / kCheckerSquare)) % 2 == 0;
            p[0] = p[1] = p[2] = light ? kCheckerLight : kCheckerDark;
            p[3] = 255;
        }
    return img;
}

// Pairs pixels by their place in the buffers, so both pictures are meant to have the same width
// and height. The shorter length bounds the loop. Alpha goes through the same sum as colour, so an
// opaque bottom stays opaque: 128 over 255 gives 128 + 127 = 255.
void CompositeOver(const Image& top, Image* bottom) {
    const size_t n = std::min(top.rgba.size(), bottom->rgba.size());
    for (size_t i = 0; i + 3 < n; i += 4) {
        const unsigned a = top.rgba[i + 3];
        for (size_t c = 0; c < 4; ++c) bottom->rgba[i + c] = Over(top.rgba[i + c], a, bottom->rgba[i + c]);
    }
}

// Lays the picture over a freshly made background and hands the result back in its place. A
// transparent background returns early and leaves the alpha alone. For the input kind a copy is
// drawn on, so the caller's input is untouched.
void ApplyBackground(const Background& background, const Image& input, Image* picture) {
    Image under;
    switch (background.kind) {
        case Background::Kind::kTransparent: return;
        case Background::Kind::kChecker: under = Checkerboard(picture->width, picture->height); break;
        case Background::Kind::kInput: under = input; break;
        case Background::Kind::kColour:
            under.Allocate(picture->width, picture->height);
            for (size_t i = 0; i < under.rgba.size(); i += 4) {
                std::copy(background.rgb, background.rgb + 3, under.rgba.begin() + static_cast<std::ptrdiff_t>(i));
                under.rgba[i + 3] = 255;
            }
            break;
    }
    CompositeOver(*picture, &under);
    *picture = std::move(under);
}

// The width of the inked area in pixels, without the gap after the last character: two characters
// at scale 2 give 2 * 4 * 2 - 2 = 14. Characters without a glyph count too, since DrawText
// advances over them.
int TextWidth(const std::string& text, int scale) {
    if (text.empty()) return 0;
    return static_cast<int>(text.size()) * (kGlyphWidth + kGlyphGap) * scale - kGlyphGap * scale;
}

// Draws with the top left corner at x, y and returns how far the pen moved, the last gap included,
// so another text can follow directly. Each pixel is clipped on its own, so the text may start or
// end outside the image.
int DrawText(Image* image, int x, int y, const std::string& text, int scale, const std::uint8_t rgb[3]) {
    int pen = x;
    for (char c : text) {
        if (const Glyph* g = FindGlyph(c)) {
            for (int row = 0; row < kGlyphHeight; ++row)
                for (int col = 0; col < kGlyphWidth; ++col) {
                    // The mask 4 >> col walks from the high bit to the low one: a row value of 6
                    // lights columns 0 and 1 and leaves column 2 empty.
                    if (!(g->rows[row] & (4 >> col))) continue;
                    for (int dy = 0; dy < scale; ++dy)
                        for (int dx = 0; dx < scale; ++dx) {
                            const int px = pen + col * scale + dx, py = y + row * scale + dy;
                            if (px < 0 || py < 0 || px >= image->width || py >= image->height) continue;
                            std::uint8_t* p = image->Pixel(px, py);
                            p[0] = rgb[0];
                            p[1] = rgb[1];
                            p[2] = rgb[2];
                            p[3] = 255;
                        }
                }
        }
        // Outside the glyph test, so a space or an unknown character leaves a blank of normal
        // width.
        pen += (kGlyphWidth + kGlyphGap) * scale;
    }
    return pen - x;
}

// Collects thumbnails while frames go by. Offer files each one under targets_, kept_ or both, and
// Chosen picks from them at the end. At least one cell and one pixel of width are enforced, and an
// expected length of 0 means unknown.
ContactSheet::ContactSheet(int cells, int thumbWidth, int expectedFrames)
    : cells_(std::max(cells, 1)), thumbWidth_(std::max(thumbWidth, 1)), expected_(std::max(expectedFrames, 0)) {}

// Decides for one frame, without a list, whether it is on an evenly spaced sheet. A clip no longer
// than the sheet uses all its frames, and a single cell takes the last one.
bool ContactSheet::IsTarget(int frame) const {
    if (expected_ <= 0) return false;
    if (expected_ <= cells_) return frame < expected_;
    // round(i * (expected - 1) / (cells - 1)) for some i: the frames of an evenly spaced sheet.
    const long long span = expected_ - 1, gaps = cells_ - 1;
    if (gaps == 0) return frame == expected_ - 1;
    // Finds the nearest cell for the frame, then checks that this cell rounds back to it. With 11
    // frames and 4 cells the targets are 0, 3, 7 and 10: frame 7 gives cell 2 and 43 / 6 = 7, a
    // match, while frame 6 also gives cell 2 and fails.
    const long long i = (static_cast<long long>(frame) * gaps + span / 2) / span;
    return (i * span * 2 + gaps) / (2 * gaps) == frame;
}

ContactSheet::Thumb ContactSheet::MakeThumb(int frame, double seconds, const Image& picture) const {
    Thumb t;
    t.frame = frame;
    t.seconds = seconds;
    // Pictures are shrunk but not enlarged. The height follows the shape, so 1920x1080 at a width
    // of 320 becomes 180 high, with at least one row for very flat pictures.
    const int w = std::min(thumbWidth_, picture.width);
    const int h =
        std::max(1, static_cast<int>(static_cast<long long>(picture.height) * w / std::max(picture.width, 1)));
    // The checkerboard goes underneath so that transparent areas can be told apart from black
    // ones.
    t.image = Checkerboard(w, h);
    CompositeOver(ResizeBilinear(picture, w, h), &t.image);
    return t;
}

// Takes the frames in rising order. It has to serve two endings: the full clip, for which targets_
// is exact, and an early stop, for which kept_ holds an even sample however long the clip ran.
void ContactSheet::Offer(int frame, double seconds, const Image& picture) {
    if (picture.width <= 0 || picture.height <= 0) return;
    Thumb t = MakeThumb(frame, seconds, picture);
    if (IsTarget(frame)) targets_.push_back(t);
    if (frame % stride_ == 0) {
        kept_.push_back(t);
        if (static_cast<int>(kept_.size()) > 2 * cells_) {
            // Too many: keep every other one and look at half as many frames from now on.
            stride_ *= 2;
            std::vector<Thumb> thinned;
            for (auto& k : kept_)
                if (k.frame % stride_ == 0) thinned.push_back(std::move(k));
            kept_ = std::move(thinned);
        }
    }
    // Moved from last, after the copies above were taken. Chosen uses it to end an interrupted
    // sheet on the latest frame.
    last_ = std::move(t);
    hasLast_ = true;
}

// The pointers lead into the sheet's own lists, so they hold until the next Offer, which may move
// or drop thumbnails.
std::vector<const ContactSheet::Thumb*> ContactSheet::Chosen() const {
    std::vector<const Thumb*> all;
    // The whole clip went by: its exactly spaced frames. Otherwise (Ctrl-C) the kept ones.
    if (hasLast_ && expected_ > 0 && last_.frame == expected_ - 1) {
        for (const auto& t : targets_) all.push_back(&t);
        return all;
    }
    for (const auto& k : kept_) all.push_back(&k);
    // The latest frame is added unless the stride already kept it, which avoids showing it twice.
    if (hasLast_ && (all.empty() || all.back()->frame != last_.frame)) all.push_back(&last_);
    if (static_cast<int>(all.size()) <= cells_) return all;
    // The spacing below divides by cells_ - 1, so a single cell is settled here with the latest
    // frame.
    if (cells_ == 1) return {all.back()};
    // Evenly spaced from the first to the latest frame.
    std::vector<const Thumb*> chosen;
    const size_t n = all.size() - 1;
    // Rounds i * n / (cells - 1) to the nearest entry: nine thumbnails on 4 cells give entries 0,
    // 3, 5 and 8, so both ends are included.
    for (int i = 0; i < cells_; ++i)
        chosen.push_back(
            all[(static_cast<size_t>(i) * n + static_cast<size_t>(cells_ - 1) / 2) / static_cast<size_t>(cells_ - 1)]);
    return chosen;
}

std::vector<int> ContactSheet::ChosenFrames() const {
    std::vector<int> frames;
    for (const Thumb* t : Chosen()) frames.push_back(t->frame);
    return frames;
}

Image LabelledGrid(const std::vector<const Image*>& pictures, const std::vector<std::string>& labels, int columns,
                   bool fitLabels, int labelScale) {
    Image sheet;
    // An empty sheet of width 0 is the sign for "no pictures", which Write checks for.
    if (pictures.empty()) return sheet;
    // Pictures of several shapes (a render that changed size): cells fit the largest.
    int tw = 0, th = 0;
    for (const Image* p : pictures) {
        tw = std::max(tw, p->width);
        th = std::max(th, p->height);
    }
    // No more columns than pictures, so a short row leaves no empty cells on the right. The rows
    // are rounded up: 5 pictures in 4 columns make (5 + 3) / 4 = 2.
    columns = std::max(1, std::min(columns, static_cast<int>(pictures.size())));
    const int rows = (static_cast<int>(pictures.size()) + columns - 1) / columns;
    labelScale = std::max(1, labelScale);
    // The 6 extra rows hold the gap above the text and as much again below it.
    const int labelHeight = kGlyphHeight * labelScale + 6;
    const int cellW = tw + kSheetMargin, cellH = th + labelHeight + kSheetMargin;
    sheet.Allocate(kSheetMargin + columns * cellW, kSheetMargin + rows * cellH);
    for (size_t i = 0; i < sheet.rgba.size(); i += 4) {
        sheet.rgba[i] = sheet.rgba[i + 1] = sheet.rgba[i + 2] = kSheetGrey;
        sheet.rgba[i + 3] = 255;
    }
    for (size_t i = 0; i < pictures.size(); ++i) {
        // Picture 5 in 4 columns lands in column 1, row 1. Smaller pictures sit at the cell's top
        // left, while labels hang below the tallest height so that they line up across a row.
        const int x0 = kSheetMargin + static_cast<int>(i) % columns * cellW;
        const int y0 = kSheetMargin + static_cast<int>(i) / columns * cellH;
        const Image& img = *pictures[i];
        for (int y = 0; y < img.height; ++y)
            std::copy(img.Pixel(0, y), img.Pixel(0, y) + img.width * 4, sheet.Pixel(x0, y0 + y));
        // Fewer labels than pictures is allowed; the rest are left blank.
        const std::string& label = i < labels.size() ? labels[i] : std::string();
        if (!fitLabels) {
            DrawText(&sheet, x0, y0 + th + kLabelGap, label, labelScale, kLabelColour);
            continue;
        }
        // Drawn on a strip of the cell's width, then copied in: nothing reaches the next cell.
        int scale = labelScale;
        while (scale > 1 && TextWidth(label, scale) > tw) --scale;
        Image strip;
        strip.Allocate(tw, kGlyphHeight * labelScale);
        for (size_t k = 0; k < strip.rgba.size(); k += 4) {
            strip.rgba[k] = strip.rgba[k + 1] = strip.rgba[k + 2] = kSheetGrey;
            strip.rgba[k + 3] = 255;
        }
        // Centres smaller text in the strip's height: a label cut from scale 3 to 1 starts (3 - 1)
        // * 5 / 2 = 5 rows down.
        DrawText(&strip, 0, (labelScale - scale) * kGlyphHeight / 2, label, scale, kLabelColour);
        for (int y = 0; y < strip.height; ++y)
            std::copy(strip.Pixel(0, y), strip.Pixel(0, y) + strip.width * 4, sheet.Pixel(x0, y0 + th + kLabelGap + y));
    }
    return sheet;
}

Image ContactSheet::Render() const {
    std::vector<const Image*> pictures;
    std::vector<std::string> labels;
    // The thumbnails belong to the sheet and not to the list returned here, so pointers to their
    // images stay good after the loop.
    for (const Thumb* t : Chosen()) {
        pictures.push_back(&t->image);
        char label[32];
        std::snprintf(label, sizeof label, "%.2f s", t->seconds);
        labels.push_back(label);
    }
    return LabelledGrid(pictures, labels, kSheetColumns, false);
}

// Can be called at any time, since it renders from what has been offered so far. It fails with a
// message when no frame was offered or the file cannot be written.
bool ContactSheet::Write(const std::string& path, std::string* error) const {
    const Image sheet = Render();
    if (sheet.width == 0) {
        *error = "no frames for the contact sheet";
        return false;
    }
    return WritePng(path, sheet, error);
}

}  // namespace host
