// One plug-in instance and the host's typed calls to it (see PluginInstance.h).
#include "host/client/PluginInstance.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace host {
namespace {

// Packs each host call into the value or record its code takes, sends it through the client with
// this instance's id, and reduces the answer to a bool or a float. Instantiate stores the id that
// the later calls pass along and Release clears it, so the frame calls belong between the two.
// Records built here are locals, so their pointers hold only for the length of one call. Parameter
// values cross as 32-bit patterns, copied with memcpy because a cast would convert the number
// instead.
FFUInt32 FloatBits(float f) {
    FFUInt32 bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

FFGLViewportStruct Viewport(int width, int height) {
    return FFGLViewportStruct{0, 0, static_cast<FFGLName>(width), static_cast<FFGLName>(height)};
}

}  // namespace

SetBeatinfoStruct BeatAt(double seconds, double bpm) {
    SetBeatinfoStruct beat{};
    beat.bpm = static_cast<float>(bpm);
    // At 120 bpm, 3 seconds is 6 beats or 1.5 bars, which gives phase 0.5. The floor keeps the
    // phase from going negative for a time before zero, where truncation would not.
    const double bars = seconds * bpm / 60.0 / kBeatsPerBar;
    beat.barPhase = static_cast<float>(bars - std::floor(bars));
    return beat;
}

// The source is left with a null id, so its destructor releases nothing and the instance is given
// back once.
PluginInstance::PluginInstance(PluginInstance&& other) noexcept
    : client_(other.client_), id_(std::exchange(other.id_, nullptr)) {}

PluginInstance& PluginInstance::operator=(PluginInstance&& other) noexcept {
    if (this != &other) {
        // Must come before client_ changes: the old instance has to go back through the client
        // that made it.
        Release();
        client_ = other.client_;
        id_ = std::exchange(other.id_, nullptr);
    }
    return *this;
}

bool PluginInstance::Instantiate(int width, int height) {
    // A second call replaces the instance; if creation then fails, id_ stays null.
    Release();
    FFGLViewportStruct viewport = Viewport(width, height);
    FFMixed in;
    in.PointerValue = &viewport;
    const FFMixed created = client_->Call(FF_INSTANTIATE_GL, in, nullptr);
    if (IsFailedPointer(created)) return false;
    id_ = created.PointerValue;
    return true;
}

bool PluginInstance::Release() {
    if (!id_) return true;
    const bool released = client_->CallValue(FF_DEINSTANTIATE_GL, 0, id_) == FF_SUCCESS;
    id_ = nullptr;
    return released;
}

bool PluginInstance::SetParameter(FFUInt32 index, float value) {
    SetParameterStruct set{};
    set.ParameterNumber = index;
    set.NewParameterValue.PointerValue = nullptr;  // the upper half clear, as the ABI expects
    set.NewParameterValue.UIntValue = FloatBits(value);
    return client_->CallPointer(FF_SET_PARAMETER, &set, id_) == FF_SUCCESS;
}

float PluginInstance::GetParameter(FFUInt32 index) const {
    const FFUInt32 bits = client_->CallValue(FF_GET_PARAMETER, index, id_);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

bool PluginInstance::SetTime(double seconds) { return client_->CallPointer(FF_SET_TIME, &seconds, id_) == FF_SUCCESS; }

bool PluginInstance::SetBeat(const SetBeatinfoStruct& beat) {
    SetBeatinfoStruct record = beat;
    return client_->CallPointer(FF_SET_BEAT_INFO, &record, id_) == FF_SUCCESS;
}

bool PluginInstance::SendClock(double seconds, double bpm) {
    // Two statements, not one && expression, so the beat is sent even when the time is refused.
    const bool timed = SetTime(seconds);
    const bool beat = SetBeat(BeatAt(seconds, bpm));
    return timed && beat;
}

bool PluginInstance::Resize(int width, int height) {
    FFGLViewportStruct viewport = Viewport(width, height);
    return client_->CallPointer(FF_RESIZE, &viewport, id_) == FF_SUCCESS;
}

ProcessRecord::ProcessRecord(const FFGLTextureStruct& input, GLuint hostFramebuffer) : input_(input) {
    // The list's one entry points at the input_ copy, so a change made through Input() reaches the
    // next call without refilling the record.
    record_.numInputTextures = 1;
    record_.inputTextures = list_;
    record_.HostFBO = static_cast<FFGLName>(hostFramebuffer);
}

bool PluginInstance::Process(const FFGLTextureStruct& input, GLuint hostFramebuffer) {
    ProcessRecord record(input, hostFramebuffer);
    return Process(record.Get());
}

bool PluginInstance::Process(ProcessOpenGLStruct* record) {
    return client_->CallPointer(FF_PROCESS_OPENGL, record, id_) == FF_SUCCESS;
}

}  // namespace host
