// The live window's parameter controls and overlay (see LiveControls.h).
#include "host/live/LiveControls.h"

#include "host/media/Composite.h"
#include "host/client/PluginSetup.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace host {
namespace {

// Each parameter has one current value, kept at the same index as its description. Select moves
// the selection, while Step, PickOption, Set and ResetAll all store through Change, which notes
// the indexes that really changed. The caller collects those with TakeChanged to pass them on.
// DrawOverlay changes no value: it reads the controls and paints them as text on a picture,
// scrolled so that the selection stays in view.
bool IsSwitch(const ParamInfo& p) { return p.type == FF_TYPE_BOOLEAN; }
// Having entries decides this, not the type. Callers test it before IsSwitch, so a boolean with
// options is handled as a list.
bool IsOption(const ParamInfo& p) { return !p.options.empty(); }

// The entry an option value selects: the nearest one, as the plug-in reads it.
size_t NearestOption(const ParamInfo& p, float value) {
    // A tie keeps the earlier entry: with options 0, 1 and 2, a value of 1.5 gives index 1. The
    // list must not be empty, so callers check IsOption first.
    size_t best = 0;
    for (size_t i = 1; i < p.options.size(); ++i)
        if (std::fabs(p.options[i].value - value) < std::fabs(p.options[best].value - value)) best = i;
    return best;
}

}  // namespace

// Defaults are not marked as changed, so TakeChanged returns nothing until a value is edited.
LiveControls::LiveControls(const PluginDescription& desc) : desc_(desc) {
    for (const auto& p : desc.params) values_.push_back(p.defaultValue);
}

void LiveControls::Select(int delta) {
    if (values_.empty()) return;
    const long n = static_cast<long>(values_.size());
    // The remainder of a negative number is negative in C++, hence the added n. With 5 parameters,
    // going -1 from 0 gives (-1 + 5) % 5 = 4.
    selected_ = static_cast<size_t>(((static_cast<long>(selected_) + delta) % n + n) % n);
}

// An unknown index or an equal value is ignored. An index is listed once, however often it changes
// before TakeChanged, and stays listed even if the value returns to where it was.
void LiveControls::Change(size_t index, float value) {
    if (index >= values_.size() || values_[index] == value) return;
    values_[index] = value;
    const FFUInt32 i = static_cast<FFUInt32>(index);
    if (std::find(changed_.begin(), changed_.end(), i) == changed_.end()) changed_.push_back(i);
}

// The value is stored as given, without the clamping to the range that Step applies.
void LiveControls::Set(FFUInt32 index, float value) { Change(index, value); }

void LiveControls::Step(int direction) {
    if (values_.empty()) return;
    const ParamInfo& p = desc_.params[selected_];
    const float v = values_[selected_];
    if (IsOption(p)) {
        // Steps go by position in the list and stop at the ends instead of wrapping. With options
        // 0, 1 and 2, a value of 1.4 is nearest to index 1, so one step up selects 2.
        const long at = static_cast<long>(NearestOption(p, v)) + direction;
        const long last = static_cast<long>(p.options.size()) - 1;
        Change(selected_, p.options[static_cast<size_t>(std::clamp(at, 0L, last))].value);
    } else if (IsSwitch(p)) {
        // A switch flips whichever way the step goes; ValueText uses the same 0.5 threshold.
        Change(selected_, v >= 0.5f ? 0.0f : 1.0f);
    } else {
        // A parameter without a range is treated as running from 0 to 1, and the step is a fixed
        // share of the span.
        const float lo = p.hasRange ? p.min : 0.0f, hi = p.hasRange ? p.max : 1.0f;
        Change(selected_, std::clamp(v + static_cast<float>(direction) * (hi - lo) * kLiveStepShare, lo, hi));
    }
}

// True means the index named an option, even if it was already chosen; the index counts from 0.
bool LiveControls::PickOption(int index) {
    if (values_.empty()) return false;
    const ParamInfo& p = desc_.params[selected_];
    if (!IsOption(p) || index < 0 || static_cast<size_t>(index) >= p.options.size()) return false;
    Change(selected_, p.options[static_cast<size_t>(index)].value);
    return true;
}

// Going through Change means that parameters already at their default are not reported.
void LiveControls::ResetAll() {
    for (size_t i = 0; i < values_.size(); ++i) Change(i, desc_.params[i].defaultValue);
}

std::string LiveControls::ValueText(size_t index) const {
    const ParamInfo& p = desc_.params[index];
    const float v = values_[index];
    if (IsOption(p)) return p.options[NearestOption(p, v)].label;
    if (IsSwitch(p)) return v >= 0.5f ? "on" : "off";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(v));
    return buf;
}

// The swap empties changed_, so each change is handed out once.
std::vector<FFUInt32> LiveControls::TakeChanged() {
    std::vector<FFUInt32> out;
    out.swap(changed_);
    return out;
}

// Counts how often the list fits at scale 1. Twenty lines need 140 rows: 300 usable rows give 2,
// and 200 give 1. A list that does not fit still gets scale 1, and DrawOverlay scrolls it.
int OverlayScale(int lines, int height) {
    const int fit = (height - 2 * kOverlayMargin) / std::max(1, lines * OverlayLineHeight(1));
    return std::clamp(fit, 1, 2);
}

// Seven rows are five for the glyphs and two for the gap; the 5 * scale terms elsewhere depend on
// this split.
int OverlayLineHeight(int scale) { return 7 * scale; }

int OverlayLinesThatFit(int scale, int height) {
    // The last line needs only its glyphs' height, not the gap under them.
    const int pitch = OverlayLineHeight(scale);
    // With 40 usable rows at scale 1 this gives (40 + 7 - 5) / 7 = 6 lines, which take 5 * 7 + 5 =
    // 40 rows.
    return std::max(1, (height - 2 * kOverlayMargin + pitch - 5 * scale) / pitch);
}

void DrawOverlay(const PluginDescription& desc, const LiveControls& controls, double fps, double pluginMs,
                 Image* picture) {
    struct Line {
        std::string text;
        const std::uint8_t* rgb;
    };
    std::vector<Line> list;  // below the first line: group headings and parameters
    size_t selectedLine = 0;
    size_t nameWidth = 0;
    // The longest name sets the column width, so the resize below only ever pads and the values
    // line up.
    for (const auto& p : desc.params)
        nameWidth = std::max(nameWidth, (p.displayName.empty() ? p.name : p.displayName).size());
    std::string previous;
    for (size_t i = 0; i < desc.params.size(); ++i) {
        const auto& p = desc.params[i];
        const std::string heading = GroupHeading(previous, p.group);
        previous = p.group;
        if (!heading.empty()) list.push_back({heading, kOverlayHeading});
        std::string name = p.displayName.empty() ? p.name : p.displayName;
        name.resize(nameWidth, ' ');
        const bool selected = i == controls.Selected();
        // Taken before the line is added, so it is that line's index, with the headings above it
        // counted.
        if (selected) selectedLine = list.size();
        list.push_back({(selected ? "> " : "  ") + name + " " + controls.ValueText(i),
                        selected ? kOverlaySelected : kOverlayText});
    }
    const int lines = static_cast<int>(list.size()) + 1;
    const int scale = OverlayScale(lines, picture->height);
    const int pitch = OverlayLineHeight(scale);
    // A list longer than the picture shows the part that holds the selected parameter, so
    // that every parameter can be reached and seen.
    const int shown = std::clamp(OverlayLinesThatFit(scale, picture->height) - 1, 1, std::max(1, lines - 1));
    const size_t first = selectedLine >= static_cast<size_t>(shown) ? selectedLine + 1 - static_cast<size_t>(shown) : 0;
    char head[64];
    std::snprintf(head, sizeof head, "%.1f fps  %.1f ms", fps, pluginMs);
    std::vector<Line> text = {{head, kOverlayText}};
    for (size_t l = first; l < list.size() && l < first + static_cast<size_t>(shown); ++l) text.push_back(list[l]);

    int width = 0;
    for (const auto& t : text) width = std::max(width, TextWidth(t.text, scale));
    // Clipping the panel to the picture keeps the pixel loop below inside it.
    const int panelW = std::min(picture->width, width + 2 * kOverlayMargin);
    const int panelH =
        std::min(picture->height, static_cast<int>(text.size()) * pitch + 2 * kOverlayMargin - (pitch - 5 * scale));
    // A dark panel at 3/4 cover keeps the text readable over any picture.
    for (int y = 0; y < panelH; ++y)
        for (int x = 0; x < panelW; ++x) {
            std::uint8_t* px = picture->Pixel(x, y);
            // The 2 rounds to nearest before the division by 4. A channel of 200 contributes 50,
            // and the panel shade supplies the rest; alpha is left alone.
            for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>((px[c] + 3 * kOverlayPanel + 2) / 4);
        }
    // Text is drawn after the panel, which would otherwise darken it.
    for (size_t l = 0; l < text.size(); ++l)
        DrawText(picture, kOverlayMargin, kOverlayMargin + static_cast<int>(l) * pitch, text[l].text, scale,
                 text[l].rgb);
}

}  // namespace host
