// Windows answers to the portable operating-system calls of OsServices.h: the shell's
// Documents folder, the system's code-page conversions and the C runtime's wide-name
// file calls and 64-bit time functions.
#include "platform/OsServices.h"

#include <windows.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <time.h>

namespace platform {
namespace {

// SHGetFolderPathW is looked up at run time so that loading the plug-in does not
// pull in the shell when the diagnostics are never switched on.
using SHGetFolderPathWFn = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);
constexpr int kCsidlPersonal = 5;     // the user's Documents folder
constexpr DWORD kFolderCurrent = 0;   // SHGFP_TYPE_CURRENT
constexpr int kShellPathChars = 260;  // MAX_PATH, the buffer size the call requires

bool Widen(UINT codePage, DWORD flags, const std::string& in, std::u16string* out) {
    if (in.empty()) {
        out->clear();
        return true;
    }
    if (in.size() > static_cast<std::size_t>(INT_MAX)) return false;
    const int inLen = static_cast<int>(in.size());
    const int n = MultiByteToWideChar(codePage, flags, in.data(), inLen, nullptr, 0);
    if (n <= 0) return false;
    std::wstring buf(static_cast<std::size_t>(n), L'\0');
    if (MultiByteToWideChar(codePage, flags, in.data(), inLen, &buf[0], n) != n) return false;
    out->assign(buf.begin(), buf.end());
    return true;
}

}  // namespace

bool Utf16ToUtf8(const std::u16string& utf16, std::string* out) {
    if (utf16.empty()) {
        out->clear();
        return true;
    }
    if (utf16.size() > static_cast<std::size_t>(INT_MAX)) return false;
    const std::wstring wide(utf16.begin(), utf16.end());
    const int inLen = static_cast<int>(wide.size());
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), inLen, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    std::string buf(static_cast<std::size_t>(n), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), inLen, &buf[0], n, nullptr, nullptr) != n)
        return false;
    *out = std::move(buf);
    return true;
}

bool QueryDocumentsFolder(std::string* utf8) {
    HMODULE shell = LoadLibraryA("shell32.dll");
    if (!shell) return false;
    bool ok = false;
    const auto query =
        reinterpret_cast<SHGetFolderPathWFn>(reinterpret_cast<void*>(GetProcAddress(shell, "SHGetFolderPathW")));
    if (query) {
        wchar_t path[kShellPathChars] = {};
        if (SUCCEEDED(query(nullptr, kCsidlPersonal, nullptr, kFolderCurrent, path))) {
            path[kShellPathChars - 1] = L'\0';
            const std::wstring w(path);
            ok = !w.empty() && Utf16ToUtf8(std::u16string(w.begin(), w.end()), utf8);
        }
    }
    FreeLibrary(shell);  // the answer has been copied; the reference taken above is returned
    return ok;
}

bool Utf8ToUtf16(const std::string& utf8, std::u16string* out) {
    return Widen(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, out);
}

bool AnsiToUtf16(const std::string& bytes, std::u16string* out) { return Widen(CP_ACP, 0, bytes, out); }

bool PathExists(const NativePath& path) {
    struct _stat64 st;
    return _wstat64(path.c_str(), &st) == 0;
}

std::FILE* OpenForAppend(const NativePath& path) { return _wfopen(path.c_str(), L"ab"); }

std::int64_t WallClockSeconds() { return static_cast<std::int64_t>(_time64(nullptr)); }

bool ToLocalTime(std::int64_t seconds, std::tm* out) {
    const __time64_t t = static_cast<__time64_t>(seconds);
    const std::tm* local = _localtime64(&t);
    if (!local) return false;
    *out = *local;
    return true;
}

}  // namespace platform
