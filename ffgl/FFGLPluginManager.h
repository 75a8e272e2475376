// The two base classes of every plug-in object: CFFGLPluginManager holds what the host
// queries without an instance (parameter descriptions, input limits); CFFGLPlugin adds
// the per-instance entry operations that plugMain forwards to.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ffgl/FFGLParams.h"
#include "ffgl/FFGLTypes.h"

typedef FFUInt32 FFResult;

class CFFGLPluginManager {
public:
    virtual ~CFFGLPluginManager();

    unsigned int GetNumParams() const { return static_cast<unsigned int>(params_.size()); }
    // Null for an index out of range: every host-supplied index goes through here.
    ffglqs::Param* ParamAt(unsigned int index) const;
    int GetMinInputs() const { return minInputs_; }
    int GetMaxInputs() const { return maxInputs_; }

protected:
    CFFGLPluginManager() = default;
    void SetMinInputs(int count) { minInputs_ = count; }
    void SetMaxInputs(int count) { maxInputs_ = count; }

    // Publication order is the host's parameter index.
    std::vector<std::shared_ptr<ffglqs::Param>> params_;

private:
    int minInputs_ = 0;
    int maxInputs_ = 0;
};

class CFFGLPlugin : public CFFGLPluginManager {
public:
    ~CFFGLPlugin() override;

    // GL lifecycle, called with the host's context current.
    virtual FFResult InitGL(const FFGLViewportStruct* viewport) = 0;
    virtual FFResult DeInitGL() = 0;
    virtual FFResult ProcessOpenGL(ProcessOpenGLStruct* pGL) = 0;

    // Parameter values; an index out of range fails.
    virtual FFResult SetFloatParameter(unsigned int index, float value);
    virtual FFResult GetFloatParameter(unsigned int index, float* value) const;
    // Text of the current value (code 7); valid until the next call on this instance.
    const char* GetParameterDisplay(unsigned int index);

    virtual FFResult SetTime(double seconds) = 0;
    virtual FFResult Connect();
    virtual FFResult Disconnect();
    virtual FFResult Resize(const FFGLViewportStruct* viewport) = 0;
    virtual FFResult SetBeatInfo(float bpm, float barPhase) = 0;

    bool IsConnected() const { return connected_; }

protected:
    bool connected_ = false;

private:
    std::string displayText_;
};
