// The two-member map both the flow map and the quiet map are built in, and the one rule that
// makes either ready: its members as asked, else off for the frame.
#include "engine/FieldMap.h"

#include "engine/FrameContext.h"
#include "engine/Targets.h"

namespace fx {

Size2 FieldMapSize(int fieldH, int step) { return {(kFieldWidth + step - 1) / step, (fieldH + step - 1) / step}; }

bool FieldMap::Ensure(FrameBindings& frame, Size2 size0, GLenum format0, Size2 size1, GLenum format1) {
    const auto fits = [](const ffglex::RenderTarget& t, Size2 s) {
        return t.Valid() && t.width == s.w && t.height == s.h;
    };
    return EnsureSize(frame, size, size0, fits(member[0], size0) && fits(member[1], size1), [&] {
               member[0].Release();
               member[1].Release();
               return member[0].Create(size0.w, size0.h, format0) && member[1].Create(size1.w, size1.h, format1);
           }) != Ensured::kFailed;
}

void FieldMap::Release() {
    member[0].Release();
    member[1].Release();
    size = Size2{};
}

bool EnsureFieldMap(FieldMap& map, const FieldMapLayout& layout, Feature feature, const FrameContext& frame) {
    if (!map.Ensure(frame.bindings, layout.size0, layout.format0, layout.size1, layout.format1)) {
        frame.failures.FailThisFrame(feature);
        return false;
    }
    return true;
}

}  // namespace fx
