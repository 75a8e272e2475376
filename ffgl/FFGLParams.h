// Parameter objects: what the host sees and sets. A parameter's name is also the name of
// the uniform that carries its value into every program the plug-in builds.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ffgl/FFGLTypes.h"

namespace ffglqs {

class Param {
public:
    // A standard parameter ranging over 0..1.
    static std::shared_ptr<Param> Create(std::string name, float value = 0.0f);
    static std::shared_ptr<Param> Create(std::string name, FFUInt32 type, float value);

    Param(std::string name, FFUInt32 type, float value);
    virtual ~Param() = default;

    const std::string& GetName() const { return name_; }
    FFUInt32 GetType() const { return type_; }
    // The stored value. Only SetValue below stores one, so the count of changes sees every
    // change (a value stored again, bit for bit, is none).
    float GetValue() const { return value_; }
    virtual void SetValue(float value) {
        if (std::memcmp(&value, &value_, sizeof value) == 0) return;
        value_ = value;
        ++changes_;
    }
    std::uint64_t Changes() const { return changes_; }
    float GetDefault() const { return default_; }

    const std::string& GetDisplayName() const { return displayName_; }
    // A change the host should hear about afterwards raises the display-name event.
    void SetDisplayName(const std::string& displayName, bool notifyHost = false);
    const std::string& GetGroup() const { return group_; }
    void SetGroup(const std::string& group) { group_ = group; }
    bool IsVisible() const { return visible_; }
    void SetVisibility(bool visible, bool notifyHost = false);

    // The limits offered to the host; the value itself is never clamped to them.
    virtual RangeStruct GetRange() const { return RangeStruct{0.0f, 1.0f}; }

    // Option entries (none for other kinds).
    virtual unsigned int GetNumElements() const { return 0; }
    virtual const std::string* GetElementName(unsigned int) const { return nullptr; }
    virtual bool GetElementValue(unsigned int, float*) const { return false; }

    // Event flags (FF_EVENT_FLAG_*) not yet collected by the host.
    FFUInt64 GetPendingEvents() const { return events_; }
    void ClearPendingEvents() { events_ = 0; }

protected:
    void RaiseEvent(FFUInt64 flag) { events_ |= flag; }

private:
    std::string name_;
    std::string displayName_;
    std::string group_;
    FFUInt32 type_;
    std::uint64_t changes_ = 0;
    float value_;
    float default_;
    bool visible_ = true;
    FFUInt64 events_ = 0;
};

// A float in its own units between a minimum and a maximum (FFGL type standard).
class ParamRange : public Param {
public:
    static std::shared_ptr<ParamRange> Create(std::string name, float value, RangeStruct range);
    ParamRange(std::string name, float value, RangeStruct range);
    RangeStruct GetRange() const override { return range_; }

private:
    RangeStruct range_;
};

// The index of the chosen entry, carried as a float (FFGL type option).
class ParamOption : public Param {
public:
    struct Option {
        std::string name;
    };
    static std::shared_ptr<ParamOption> Create(std::string name, std::vector<Option> options,
                                               unsigned int defaultIndex = 0);
    ParamOption(std::string name, std::vector<Option> options, unsigned int defaultIndex);

    // Stores the value unrounded; one whose nearest entry is at or beyond the number of
    // entries (or not a usable number) selects entry 0.
    void SetValue(float value) override;
    // The entry a value selects: the nearest one, halves rounding up.
    static unsigned int EntryFor(float value);
    RangeStruct GetRange() const override;
    unsigned int GetNumElements() const override { return static_cast<unsigned int>(options_.size()); }
    const std::string* GetElementName(unsigned int index) const override;
    bool GetElementValue(unsigned int index, float* value) const override;

private:
    std::vector<Option> options_;
};

}  // namespace ffglqs
