// What ffglhost puts behind the effect's output (--background), the contact sheet (--sheet)
// and the gallery's strips: premultiplied "over" compositing, a checkerboard, a tiny bitmap
// font for the frame times and values printed under each picture, and the labelled grid.
#pragma once

#include "host/media/Image.h"

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct Background {
    enum class Kind { kTransparent, kColour, kChecker, kInput };
    Kind kind = Kind::kTransparent;
    std::uint8_t rgb[3] = {0, 0, 0};
};

// transparent | black | white | checker | #rrggbb | input. False with a one-line reason.
bool ParseBackground(const std::string& text, Background* out, std::string* error);

// Side of one checkerboard square in pixels, and its two greys (the top-left square is light).
constexpr int kCheckerSquare = 16;
constexpr std::uint8_t kCheckerLight = 204;
constexpr std::uint8_t kCheckerDark = 153;
// An opaque checkerboard, squares counted from the top-left corner.
Image Checkerboard(int width, int height);

// Premultiplied "over": bottom = top + bottom * (1 - top alpha), per channel, rounded.
void CompositeOver(const Image& top, Image* bottom);
// Puts the background behind a premultiplied picture; input is the premultiplied input frame
// (used by Kind::kInput only). The result is premultiplied; it is opaque unless the
// background is transparent or the input frame has transparent parts.
void ApplyBackground(const Background& background, const Image& input, Image* picture);

// Draws text (digits, letters as capitals, '.', ':', '-', '=', '>', '_', '/', '(', ')', '%', '+', ',', '#',
// ' ') with a 3x5 bitmap font scaled by scale, top-left at
// (x, y), in an opaque colour; other characters leave a gap. Returns the width drawn.
int DrawText(Image* image, int x, int y, const std::string& text, int scale, const std::uint8_t rgb[3]);
int TextWidth(const std::string& text, int scale);

// Pictures in rows of columns on a dark grey sheet, each with its label under it in the font
// above, at labelScale (2 unless the cells are large): the contact sheet's layout, also the
// gallery's strips. Every cell is as large as the largest picture. With fitLabels, a label too
// wide for its cell is drawn smaller, down to scale 1, and whatever is still too wide is cut at
// the cell's edge; otherwise labels are drawn whole.
Image LabelledGrid(const std::vector<const Image*>& pictures, const std::vector<std::string>& labels, int columns,
                   bool fitLabels, int labelScale = 2);

// A contact sheet built while frames go by, without keeping the clip: thumbnails are kept at a
// stride that doubles whenever too many have piled up, so at any moment the kept ones are
// evenly spaced over what was rendered so far, and the latest frame is always at hand.
class ContactSheet {
public:
    // cells: how many pictures the sheet shows; thumbWidth: their width in pixels;
    // expectedFrames: the length of the render, when known (0 if not): when all of it is
    // offered, the sheet shows frames exactly evenly spaced from the first to the last.
    ContactSheet(int cells, int thumbWidth, int expectedFrames = 0);
    // picture: premultiplied, as written. Cheap unless the frame is kept.
    void Offer(int frame, double seconds, const Image& picture);
    // The frames the sheet would show now, in order.
    std::vector<int> ChosenFrames() const;
    Image Render() const;
    bool Write(const std::string& path, std::string* error) const;
    bool Empty() const { return kept_.empty() && !hasLast_; }

private:
    struct Thumb {
        int frame = 0;
        double seconds = 0.0;
        Image image;  // opaque: composited over the checkerboard
    };
    Thumb MakeThumb(int frame, double seconds, const Image& picture) const;
    std::vector<const Thumb*> Chosen() const;
    bool IsTarget(int frame) const;

    int cells_;
    int thumbWidth_;
    int expected_;
    int stride_ = 1;
    std::vector<Thumb> targets_;
    std::vector<Thumb> kept_;
    Thumb last_;
    bool hasLast_ = false;
};

}  // namespace host
