// The one record of which optional features of the frame pipeline failed, kept by the engine
// and lent to the features through the frame context.
#pragma once

namespace fx {

// Optional features that can fail. A lazily compiled program that fails stays off until the
// GL side is set up again (ReleasePasses); a target that cannot be made is off for the
// frame and tried again on the next.
enum class Feature : unsigned {
    kRevealProgram,
    kBlitProgram,
    kDebrisPrograms,
    kEcho,
    kPre,
    kState,
    kQuiet,
    kRootMarks,
    kFlowMap,
    kCutMainProgram,
};

class FeatureFailures {
public:
    bool Off(Feature f) const { return ((untilRelease_ | thisFrame_) & Bit(f)) != 0; }
    void FailUntilRelease(Feature f) { untilRelease_ |= Bit(f); }
    void FailThisFrame(Feature f) { thisFrame_ |= Bit(f); }
    // Forgets one feature's failure (a part released on its own).
    void Forgive(Feature f) {
        untilRelease_ &= ~Bit(f);
        thisFrame_ &= ~Bit(f);
    }
    // At the start of a frame: targets are tried again.
    void BeginFrame() { thisFrame_ = 0; }
    // ReleasePasses: everything is tried again.
    void Clear() { untilRelease_ = thisFrame_ = 0; }

private:
    static unsigned Bit(Feature f) { return 1u << static_cast<unsigned>(f); }
    unsigned untilRelease_ = 0;
    unsigned thisFrame_ = 0;
};

}  // namespace fx
