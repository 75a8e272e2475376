// Building and reading the values that cross plugMain in tests: integers and pointers packed
// into FFMixed, and floats carried as their IEEE-754 bit pattern.
#pragma once

#include "ffgl/FFGLTypes.h"

#include <cstdint>
#include <cstring>

namespace testsupport {

inline FFMixed U(FFUInt32 value) {
    FFMixed m;
    m.PointerValue = nullptr;
    m.UIntValue = value;
    return m;
}

inline FFMixed P(const void* pointer) {
    FFMixed m;
    m.PointerValue = const_cast<void*>(pointer);
    return m;
}

inline float Bits(FFUInt32 bits) {
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

inline FFUInt32 FloatBits(float f) {
    FFUInt32 bits;
    std::memcpy(&bits, &f, sizeof(bits));
    return bits;
}

// The whole 64-bit answer of a failed instantiation: FF_FAIL with the upper half zero,
// as hosts built on the public kit compare it.
inline bool IsFailWord(FFMixed m) {
    return reinterpret_cast<std::uintptr_t>(m.PointerValue) == static_cast<std::uintptr_t>(FF_FAIL);
}

}  // namespace testsupport
