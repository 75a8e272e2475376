// A loaded plug-in library: open by path, look up exported symbols, close. The host reaches
// plug-in code only through symbols found here; the platform half is DynLib_posix.cpp
// (dlopen) or DynLib_win.cpp (LoadLibrary).
#pragma once

#include <string>

namespace host {

class DynLib {
public:
    DynLib() = default;
    ~DynLib() { Close(); }
    DynLib(const DynLib&) = delete;
    DynLib& operator=(const DynLib&) = delete;
    DynLib(DynLib&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    DynLib& operator=(DynLib&& other) noexcept {
        if (this != &other) {
            Close();
            handle_ = other.handle_;
            other.handle_ = nullptr;
        }
        return *this;
    }

    // Loads the library at path (a bare file name means the current directory, never the
    // system's library search path). On failure returns false with the loader's reason.
    bool Open(const std::string& path, std::string* error);
    // Address of an exported symbol, or null when the library does not export it.
    void* Symbol(const char* name) const;
    void Close();
    bool IsOpen() const { return handle_ != nullptr; }

private:
    void* handle_ = nullptr;
};

}  // namespace host
