// The built-in test clip "synthetic:dancer": a keyed, person-like figure (head, torso, arms,
// legs) that dances and walks across a transparent frame, with shading and inner detail
// (face, shirt stripes, trouser creases) so it has luma edges inside. Drawn on the CPU with
// anti-aliased edges; a pure function of the frame index, the frame rate and the size.
#pragma once

#include "host/media/Image.h"

namespace host {

// Premultiplied RGBA, top row first, width x height, at time frame / fps.
Image RenderDancer(int width, int height, int frame, double fps);

}  // namespace host
