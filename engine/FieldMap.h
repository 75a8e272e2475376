// A map of the field at a coarser grid, built in a few passes through two targets: the flow
// map (where the body moves) and the quiet map (where the effect cannot reach) are both one.
#pragma once

#include <GL/glew.h>

#include "engine/FeatureFailures.h"
#include "engine/FrameBindings.h"
#include "engine/Sizes.h"
#include "ffgl/RenderTarget.h"

namespace fx {

struct FrameContext;

// A map with one texel per `step` x `step` field texels, the last ones partial.
Size2 FieldMapSize(int fieldH, int step);

struct FieldMap {
    ffglex::RenderTarget member[2];
    Size2 size;  // member 0's, while both exist

    // Makes both members again when a size or a member is not as asked (and `frame` forgets
    // what it bound); false (size empty) when one cannot be made.
    bool Ensure(FrameBindings& frame, Size2 size0, GLenum format0, Size2 size1, GLenum format1);
    void Release();
};

// The sizes and formats of a map's two members.
struct FieldMapLayout {
    Size2 size0;
    GLenum format0;
    Size2 size1;
    GLenum format1;
};

// The one way a map of the field is made ready for the frame (flow map, quiet map): its
// members as the layout says, else `feature` fails for the frame and the map is off.
bool EnsureFieldMap(FieldMap& map, const FieldMapLayout& layout, Feature feature, const FrameContext& frame);

}  // namespace fx
