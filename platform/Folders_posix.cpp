// POSIX answers to the portable operating-system calls of OsServices.h: the documents
// folder from the XDG user-directories setting, conversions through iconv, and the
// C library's stat, fopen, time and localtime_r.
#include "platform/OsServices.h"

#include <iconv.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace platform {
namespace {

// iconv names the byte order of UTF-16 explicitly, so no byte-order mark is written or expected.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr const char* kUtf16 = "UTF-16BE";
#else
constexpr const char* kUtf16 = "UTF-16LE";
#endif

// Runs one whole conversion; false when iconv rejects any byte (invalid or truncated input).
bool Convert(const char* to, const char* from, const char* data, std::size_t size, std::string* out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string result;
    std::vector<char> chunk(256);
    char* in = const_cast<char*>(data);
    std::size_t inLeft = size;
    bool ok = true;
    while (inLeft > 0) {
        char* o = chunk.data();
        std::size_t outLeft = chunk.size();
        const std::size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
        result.append(chunk.data(), chunk.size() - outLeft);
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            ok = false;  // EILSEQ: invalid sequence; EINVAL: truncated at the end
            break;
        }
    }
    iconv_close(cd);
    if (ok) *out = std::move(result);
    return ok;
}

std::string EnvOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The value of XDG_DOCUMENTS_DIR in a user-dirs.dirs file: lines of the form
// XDG_DOCUMENTS_DIR="$HOME/Documents" or an absolute path in quotes, with backslash
// escapes; the last such line wins, as when the file is sourced by a shell.
bool ReadUserDirsFile(const std::string& file, const std::string& home, std::string* out) {
    std::ifstream in(file);
    if (!in) return false;
    static const std::string kKey = "XDG_DOCUMENTS_DIR";
    bool found = false;
    std::string line;
    while (std::getline(in, line)) {
        std::size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line.compare(i, kKey.size(), kKey) != 0) continue;
        i = line.find_first_not_of(" \t", i + kKey.size());
        if (i == std::string::npos || line[i] != '=') continue;
        i = line.find_first_not_of(" \t", i + 1);
        if (i == std::string::npos || line[i] != '"') continue;
        std::string value;
        bool closed = false;
        for (++i; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value += line[i];
            }
        }
        if (!closed) continue;
        static const std::string kHome = "$HOME";
        if (value.compare(0, kHome.size(), kHome) == 0 &&
            (value.size() == kHome.size() || value[kHome.size()] == '/')) {
            if (home.empty()) continue;
            value = home + value.substr(kHome.size());
        } else if (value.empty() || value[0] != '/') {
            continue;  // the format allows only $HOME-relative or absolute paths
        }
        *out = value;
        found = true;
    }
    return found;
}

}  // namespace

bool QueryDocumentsFolder(std::string* utf8) {
    std::string dir = EnvOrEmpty("XDG_DOCUMENTS_DIR");
    const std::string home = EnvOrEmpty("HOME");
    if (dir.empty()) {
        std::string config = EnvOrEmpty("XDG_CONFIG_HOME");
        // A relative XDG_CONFIG_HOME is invalid and must be ignored.
        if (config.empty() || config[0] != '/') config = home.empty() ? std::string() : home + "/.config";
        if (!config.empty()) ReadUserDirsFile(config + "/user-dirs.dirs", home, &dir);
    }
    if (dir.empty() && !home.empty()) dir = home + "/Documents";
    if (dir.empty()) return false;
    // Callers append their own separator.
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    *utf8 = dir;
    return true;
}

bool Utf8ToUtf16(const std::string& utf8, std::u16string* out) {
    std::string bytes;
    if (!Convert(kUtf16, "UTF-8", utf8.data(), utf8.size(), &bytes)) return false;
    out->assign(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / sizeof(char16_t));
    return true;
}

bool AnsiToUtf16(const std::string& bytes, std::u16string* out) {
    out->clear();
    out->reserve(bytes.size());
    for (unsigned char c : bytes) out->push_back(static_cast<char16_t>(c));
    return true;
}

bool Utf16ToUtf8(const std::u16string& utf16, std::string* out) {
    return Convert("UTF-8", kUtf16, reinterpret_cast<const char*>(utf16.data()), utf16.size() * sizeof(char16_t), out);
}

bool PathExists(const NativePath& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::FILE* OpenForAppend(const NativePath& path) { return std::fopen(path.c_str(), "ab"); }

std::int64_t WallClockSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

bool ToLocalTime(std::int64_t seconds, std::tm* out) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    return localtime_r(&t, out) != nullptr;
}

}  // namespace platform
