// What ffglhost gallery shows of each parameter: the values of its strip with the text under
// each cell, the strip's shape, and the file it goes into. The command itself is RunGallery
// (host/cli/Ffglhost.h).
#pragma once

#include "host/client/PluginClient.h"

#include <string>
#include <vector>

namespace host {

// The widest row of a strip; longer strips wrap into rows of equal length.
constexpr int kGalleryMaxColumns = 6;

struct GalleryCell {
    float value = 0.0f;  // sent with code 8 before the first frame
    std::string text;    // shown as "Name = text"
};

// The cells of one parameter's strip, left to right. A number: its minimum, the two points
// that divide its range in thirds, its default and its maximum, in rising order, without
// repeats (by their text, the default winning) and without a third that lies within an eighth
// of the range of the default; an integer rounded. An option: every label,
// in order. A switch: off and on. Kinds without a picture (event, buffer, file, text): none.
std::vector<GalleryCell> GalleryCells(const ParamInfo& param);

// Columns of a strip of count cells: one row up to kGalleryMaxColumns, else rows of equal
// length (the last may be shorter).
int GalleryColumns(int count);

// The parameter's name as a file name: letters, digits, '-' and '_' kept, anything else '_'.
std::string GalleryFileStem(const std::string& name);

// The name a person reads: the display name, or the name when the plug-in gives none.
std::string GalleryLabelName(const ParamInfo& param);

}  // namespace host
