// One GL instance of a loaded plug-in, as a host holds it: made with code 18 and given back
// with code 19 when the object goes (with the same GL context current), and typed calls for
// everything a host sends an instance in a frame. The FFGL records are filled here, once,
// so every part of the host speaks to a plug-in the same way.
#pragma once

#include "ffgl/FFGLTypes.h"
#include "host/client/PluginClient.h"

#include <GL/glew.h>

#include <cstddef>

namespace host {

// Beats in a bar for the bar phase sent with code 38 (common time).
constexpr double kBeatsPerBar = 4.0;

// The beat record a host sends at a time for a tempo: bpm and the phase within the bar.
SetBeatinfoStruct BeatAt(double seconds, double bpm);

// The process record (code 17) for one input texture and the host framebuffer, filled as a
// host sends it. Self-referencing (the record points at its own input list): neither copied
// nor moved. Tests that hand a record to an effect object directly use it too.
class ProcessRecord {
public:
    ProcessRecord(const FFGLTextureStruct& input, GLuint hostFramebuffer);
    ProcessRecord(const ProcessRecord&) = delete;
    ProcessRecord& operator=(const ProcessRecord&) = delete;
    ProcessOpenGLStruct* Get() { return &record_; }
    // The input it names, for a host that changes the picture between frames.
    FFGLTextureStruct& Input() { return input_; }

private:
    FFGLTextureStruct input_;
    FFGLTextureStruct* list_[1] = {&input_};
    ProcessOpenGLStruct record_{};
};

class PluginInstance {
public:
    // A session with no instance yet; the client must outlive it.
    explicit PluginInstance(const PluginClient& client) : client_(&client) {}
    ~PluginInstance() { Release(); }
    PluginInstance(PluginInstance&& other) noexcept;
    PluginInstance& operator=(PluginInstance&& other) noexcept;
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    // Code 18 with the output viewport. False when the plug-in answers FF_FAIL (or a null).
    bool Instantiate(int width, int height);
    // Code 19, when there is an instance. The host's framebuffer should be bound, as for
    // every call; the instance is gone afterwards whatever the plug-in answered. False when
    // the plug-in answered FF_FAIL.
    bool Release();
    bool Alive() const { return id_ != nullptr; }
    FFInstanceID Id() const { return id_; }

    // Code 8 with the value's float bits.
    bool SetParameter(FFUInt32 index, float value);
    // Code 9: the current value as the plug-in answers it.
    float GetParameter(FFUInt32 index) const;
    // Code 20.
    bool SetTime(double seconds);
    // Code 38.
    bool SetBeat(const SetBeatinfoStruct& beat);
    // What a host sends before every frame, in its order: the time (20), then the beat (38).
    bool SendClock(double seconds, double bpm);
    // Code 23 with a viewport of the new size.
    bool Resize(int width, int height);
    // Code 17 with one input texture and the host framebuffer it draws into (bound by the
    // caller, with the viewport over it, as a host does).
    bool Process(const FFGLTextureStruct& input, GLuint hostFramebuffer);
    // Code 17 with a record as it stands (hostile records included).
    bool Process(ProcessOpenGLStruct* record);

private:
    const PluginClient* client_;
    FFInstanceID id_ = nullptr;
};

}  // namespace host
