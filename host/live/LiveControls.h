// What the live window's keys do to the parameters, and the overlay that shows them: the
// values as the host holds them (sent to the plug-in with code 8 before the next frame), one
// selected parameter, steps that follow each parameter's kind, and the list drawn over the
// picture with the bitmap font. No window here: the window feeds keys in and shows the result.
#pragma once

#include "host/media/Image.h"
#include "host/client/PluginClient.h"

#include <cstdint>
#include <string>
#include <vector>

namespace host {

// Left/right move a number by this share of its range.
constexpr float kLiveStepShare = 0.05f;

class LiveControls {
public:
    explicit LiveControls(const PluginDescription& desc);

    // Up/down: the selection wraps around the list.
    void Select(int delta);
    // Left/right on the selected parameter: a number by one step (clamped to its range), a
    // switch toggled, an option to the next or previous label (no wrap).
    void Step(int direction);
    // A number key: option index on the selected option parameter. False when it has no such
    // option (or is not an option).
    bool PickOption(int index);
    // R: every parameter back to its default.
    void ResetAll();
    // Sets a value as a --set does (no change is queued twice).
    void Set(FFUInt32 index, float value);

    size_t Selected() const { return selected_; }
    float Value(size_t index) const { return values_[index]; }
    // The value as the list shows it: an option's label, on/off, or the number.
    std::string ValueText(size_t index) const;
    // Indices changed since the last call, in the order they were changed, each once.
    std::vector<FFUInt32> TakeChanged();

private:
    void Change(size_t index, float value);
    const PluginDescription& desc_;
    std::vector<float> values_;
    std::vector<FFUInt32> changed_;
    size_t selected_ = 0;
};

// The overlay's look. Public so that a screenshot can be read back against it.
constexpr std::uint8_t kOverlayText[3] = {220, 220, 220};
constexpr std::uint8_t kOverlaySelected[3] = {255, 210, 0};
constexpr std::uint8_t kOverlayHeading[3] = {130, 200, 255};
constexpr std::uint8_t kOverlayPanel = 16;  // the panel's grey, drawn at 3/4 cover
constexpr int kOverlayMargin = 4;

// The text scale that fits lines of the list into height (1 or more).
int OverlayScale(int lines, int height);
// Line pitch in pixels at a scale.
int OverlayLineHeight(int scale);
// How many lines of that scale the panel holds in a picture of that height (1 or more).
int OverlayLinesThatFit(int scale, int height);

// Draws the panel at the top left of a straight, opaque picture: the frame rate and the
// plug-in's milliseconds per frame on the first line, then one line per parameter
// ("NAME VALUE"), the selected one marked and highlighted, each group's parameters under a
// heading with the group's name. A list longer than the picture is shown from the top, or
// from as far down as the selected parameter needs to be seen.
void DrawOverlay(const PluginDescription& desc, const LiveControls& controls, double fps, double pluginMs,
                 Image* picture);

}  // namespace host
