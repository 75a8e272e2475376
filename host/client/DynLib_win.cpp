// LoadLibrary half of the plug-in loader. Paths arrive as UTF-8 (or, from a plain main()'s
// argv, in the ANSI code page) and are widened before they reach the wide Windows API.
#include "host/client/DynLib.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace host {
namespace {

std::wstring Widen(const std::string& text, UINT codePage, DWORD flags) {
    if (text.empty()) return std::wstring();
    const int n = MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), &wide[0], n);
    return wide;
}

// UTF-8 when the bytes are valid UTF-8, otherwise the ANSI code page a console argv uses.
std::wstring WidenPath(const std::string& path) {
    std::wstring wide = Widen(path, CP_UTF8, MB_ERR_INVALID_CHARS);
    return wide.empty() ? Widen(path, CP_ACP, 0) : wide;
}

std::string LoaderErrorText(const std::string& path, DWORD code) {
    char message[512] = {};
    const DWORD len = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                     message, sizeof message, nullptr);
    // The loader's reason, whose "%1" stands for the file.
    std::string why(message, len);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ')) why.pop_back();
    for (size_t at = why.find("%1"); at != std::string::npos; at = why.find("%1", at + path.size()))
        why.replace(at, 2, path);
    if (why.empty()) why = "the loader refused it";
    char num[32];
    std::snprintf(num, sizeof num, " (error %lu)", static_cast<unsigned long>(code));
    return why + num;
}

}  // namespace

bool DynLib::Open(const std::string& path, std::string* error) {
    Close();
    const std::wstring wide = WidenPath(path);
    if (wide.empty()) {
        if (error) *error = "cannot load an empty or unconvertible path";
        return false;
    }
    // LoadLibrary would look a bare name up in the application and system folders first; a
    // host loading "QelVerdane.dll" means the file in front of it, so make the path absolute.
    const DWORD need = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::vector<wchar_t> full(need > 0 ? need : 1, L'\0');
    if (need == 0 || GetFullPathNameW(wide.c_str(), need, full.data(), nullptr) == 0) {
        if (error) *error = LoaderErrorText(path, GetLastError());
        return false;
    }
    // No "missing DLL" message box for a headless host: the reason goes back as text.
    DWORD oldMode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
    // The library's own dependencies are searched beside it, as hosts do for plug-ins.
    HMODULE module = LoadLibraryExW(full.data(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const DWORD code = module ? 0 : GetLastError();
    SetThreadErrorMode(oldMode, nullptr);
    if (!module) {
        if (error) *error = LoaderErrorText(path, code);
        return false;
    }
    handle_ = module;
    return true;
}

void* DynLib::Symbol(const char* name) const {
    if (!handle_ || !name) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void DynLib::Close() {
    if (handle_) {
        FreeLibrary(static_cast<HMODULE>(handle_));
        handle_ = nullptr;
    }
}

}  // namespace host
