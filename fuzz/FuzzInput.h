// What both plugMain fuzz targets share: reading an input as a stream of choices, the host
// records built from it for every call that needs no GL, the checks of their answers, and
// the count of plugMain calls with its rate, printed when the run ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ffgl/FFGLTypes.h"

extern "C" FFMixed plugMain(FFUInt32 code, FFMixed input, FFInstanceID instance);

namespace fuzz {

class Reader {
public:
    Reader(const std::uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return pos_ >= size_; }
    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint32_t U32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        return v;
    }
    std::uint64_t U64() { return U32() | static_cast<std::uint64_t>(U32()) << 32; }
    // Mostly small numbers near the interesting edges, sometimes any 32-bit value.
    std::uint32_t Count() {
        const std::uint8_t k = Byte();
        switch (k % 8) {
            case 0: return 0;
            case 1: return 1;
            case 2: return 0xFFFFFFFFu;
            case 3: return 0x80000000u;
            case 4: return U32();
            default: return k / 8u;  // 0 .. 31: covers every parameter index and a few beyond
        }
    }
    float Value() {
        // clang-format off
        static const float kTable[] = {std::numeric_limits<float>::quiet_NaN(),
                                       std::numeric_limits<float>::infinity(),
                                       -std::numeric_limits<float>::infinity(),
                                       1e30f, -1e30f, -1.0f, 0.0f, 0.5f, 1.0f, 2.0f, 3.0f, 11.0f, 12.0f, 1000.0f,
                                       -0.0f, std::numeric_limits<float>::denorm_min()};
        // clang-format on
        const std::uint8_t k = Byte();
        if (k < 16 * 12) return kTable[k % 16];
        const std::uint32_t bits = U32();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    // A texture or viewport side: 0, 1, up to the real size, a little more, the real size,
    // or huge.
    std::uint32_t Side(std::uint32_t real) {
        switch (Byte() % 8) {
            case 0: return 0;
            case 1: return 1;
            case 2: return real + 1 + Byte() % 7;
            case 3: return 0xFFFFFFFFu;
            case 4: return Byte() % (real + 1);
            default: return real;
        }
    }
    // A record pointer: now and then null, as a careless host sends it.
    bool Null() { return Byte() % 16 == 0; }

private:
    const std::uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

inline FFMixed U(FFUInt32 v) {
    FFMixed m;
    m.PointerValue = nullptr;
    m.UIntValue = v;
    return m;
}
inline FFMixed P(const void* p) {
    FFMixed m;
    m.PointerValue = const_cast<void*>(p);
    return m;
}

[[noreturn]] inline void Fail(const std::string& what) {
    std::fprintf(stderr, "fuzz: %s\n", what.c_str());
    std::abort();
}

// Every plugMain call of a target goes through Call, which counts it; the count and its
// rate over the run are printed at exit.
class CallCounter {
public:
    static CallCounter& Get() {
        static CallCounter* counter = new CallCounter;  // outlives the static destructors
        return *counter;
    }
    void Start(const char* target) {
        target_ = target;
        start_ = std::chrono::steady_clock::now();
        std::atexit([] { Get().Report(); });
    }
    void Add() { ++calls_; }
    void AddInput() { ++inputs_; }
    void Report() const {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        std::fprintf(
            stderr, "%s: %llu plugMain calls in %llu inputs in %.1f s: %.0f calls per second, %.0f inputs per second\n",
            target_, static_cast<unsigned long long>(calls_), static_cast<unsigned long long>(inputs_), seconds,
            seconds > 0 ? static_cast<double>(calls_) / seconds : 0.0,
            seconds > 0 ? static_cast<double>(inputs_) / seconds : 0.0);
    }

private:
    const char* target_ = "fuzz";
    std::chrono::steady_clock::time_point start_{};
    std::uint64_t calls_ = 0;
    std::uint64_t inputs_ = 0;
};

inline FFMixed Call(FFUInt32 code, FFMixed input, FFInstanceID instance) {
    CallCounter::Get().Add();
    return plugMain(code, input, instance);
}

// The instance an instantiate call answered, or null when it answered FF_FAIL (or null).
inline FFInstanceID Instantiated(FFMixed r) {
    const auto bits = reinterpret_cast<std::uintptr_t>(r.PointerValue);
    return bits == 0 || bits == FF_FAIL ? nullptr : r.PointerValue;
}

inline void CheckText(const void* text, const char* what) {
    if (text != nullptr && strnlen(static_cast<const char*>(text), 4097) > 4096)
        Fail(std::string(what) + " without end");
}

// One call of a code that needs no GL, with a record built for it from the input: valid
// or null pointers only (a pointer that points nowhere would be the host's fault). The
// answers are checked where the interface bounds them, and returned. Resize viewports are at
// most about resizeW x resizeH (see Reader::Side).
inline FFMixed RecordCall(Reader& in, FFUInt32 code, FFInstanceID instance, std::uint32_t resizeW = 16,
                          std::uint32_t resizeH = 16) {
    switch (code) {
        case FF_SET_PARAMETER: {
            SetParameterStruct rec{};
            rec.ParameterNumber = in.Count();
            const float v = in.Value();
            std::uint32_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            rec.NewParameterValue = U(bits);
            return Call(code, P(in.Null() ? nullptr : &rec), instance);
        }
        case FF_SET_TIME: {
            double t = in.Byte() % 2 ? static_cast<double>(in.Value()) : in.U32() / 30.0;
            return Call(code, P(in.Null() ? nullptr : &t), instance);
        }
        case FF_SET_BEAT_INFO: {
            SetBeatinfoStruct rec{in.Value(), in.Value()};
            return Call(code, P(in.Null() ? nullptr : &rec), instance);
        }
        case FF_RESIZE: {
            FFGLViewportStruct vp{in.Side(0), in.Side(0), in.Side(resizeW), in.Side(resizeH)};
            return Call(code, P(in.Null() ? nullptr : &vp), instance);
        }
        case FF_SET_HOST_INFO: {
            SetHostinfoStruct rec{in.Byte() % 2 ? "host" : nullptr, in.Byte() % 2 ? "1.0" : nullptr};
            return Call(code, P(in.Null() ? nullptr : &rec), instance);
        }
        case FF_GET_PARAMETER_ELEMENT_NAME:
        case FF_GET_PARAMETER_ELEMENT_VALUE: {
            GetParameterElementNameStruct rec{in.Count(), in.Count()};
            const FFMixed r = Call(code, P(in.Null() ? nullptr : &rec), instance);
            if (code == FF_GET_PARAMETER_ELEMENT_NAME) CheckText(r.PointerValue, "an element name");
            return r;
        }
        case FF_SET_PARAMETER_ELEMENT_VALUE: {
            SetParameterElementValueStruct rec{in.Count(), in.Count(), U(in.U32())};
            return Call(code, P(in.Null() ? nullptr : &rec), instance);
        }
        case FF_GET_RANGE: {
            GetRangeStruct rec{in.Count(), {0, 0}};
            return Call(code, P(in.Null() ? nullptr : &rec), instance);
        }
        case FF_GET_THUMBNAIL: {
            std::vector<std::uint8_t> pixels(64 * 64 * 4);
            GetThumbnailStruct rec{64, 64, in.Byte() % 2 ? pixels.data() : nullptr};
            return Call(code, P(in.Null() ? nullptr : &rec), instance);
        }
        case FF_GET_FILE_PARAMETER_EXTENSION: {
            GetFileParameterExtensionStruct rec{in.Count(), in.Count()};
            return Call(code, P(in.Null() ? nullptr : &rec), instance);
        }
        case FF_GET_SEPARATOR_ELEMENT_INDEX: {
            GetSeparatorElementIndexStruct rec{in.Count(), in.Count()};
            return Call(code, P(in.Null() ? nullptr : &rec), instance);
        }
        case FF_GET_PARAMETER_GROUP:
        case FF_GET_PARAMETER_DISPLAY_NAME: {
            // The buffer really holds maxToWrite bytes; the plug-in may fill all of them.
            const FFUInt32 capacity = in.Byte() % 40;
            std::vector<char> buffer(capacity + 1, '\0');
            GetStringStruct rec{in.Count(), {in.Byte() % 8 == 0 ? nullptr : buffer.data(), capacity}};
            const FFMixed r = Call(code, P(in.Null() ? nullptr : &rec), instance);
            if (buffer[capacity] != '\0') Fail("a get-string call wrote past maxToWrite");
            return r;
        }
        case FF_GET_PARAMETER_EVENTS: {
            ParamEventStruct events[8];
            GetParamEventsStruct rec{in.Byte() % 9u, in.Byte() % 2 ? events : nullptr};
            const FFUInt32 asked = rec.numEvents;
            const FFMixed r = Call(code, P(in.Null() ? nullptr : &rec), instance);
            if (rec.events != nullptr && rec.numEvents > asked) Fail("more events written than asked for");
            return r;
        }
        default: {
            // Every other code takes a number (an index, a capability, a rate) or nothing.
            const FFMixed r = Call(code, U(in.Count()), instance);
            if (code == FF_GET_PARAMETER_NAME || code == FF_GET_PARAMETER_DISPLAY)
                CheckText(r.PointerValue, "a parameter text");
            return r;
        }
    }
}

}  // namespace fuzz
