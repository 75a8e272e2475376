// The two-member map both the flow map and the quiet map are built in, and the one stage
// that builds either: make its members as asked, else leave it off for the frame; run its passes.
#include "engine/maps/FieldMap.h"

#include "engine/PassRunner.h"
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

}  // namespace fx

bool FXBase::BuildFieldMap(fx::FieldMap& map, const fx::FieldMapLayout& layout, fx::Feature feature,
                           const fx::FrameValues& f, std::initializer_list<fx::MapPass> passes) {
    if (!map.Ensure(pipe.bindings, layout.size0, layout.format0, layout.size1, layout.format1)) {
        pipe.failures.FailThisFrame(feature);
        return false;
    }
    for (const fx::MapPass& p : passes) {
        RunPass(*p.pass, f, p.round);
    }
    return true;
}
