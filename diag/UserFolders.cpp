// The process-wide list of candidate Ostrev folders and the path widening used for
// every file the diagnostics touch.
#include "diag/UserFolders.h"

#include <cstdlib>

#include "diag/DiagTesting.h"

namespace diag {
namespace {

struct FolderCache {
    std::vector<std::string> folders;
    std::string documents;  // the platform's answer, UTF-8
    bool documentsKnown = false;
    bool documentsQueried = false;  // the platform is asked once per process
};

// Function-local static: built thread-safely on first use.
FolderCache& Cache() {
    static FolderCache cache;
    return cache;
}

std::string Sep() { return std::string(1, platform::kPathSeparator); }

}  // namespace

const std::vector<std::string>& UserFolders() {
    FolderCache& c = Cache();
    if (!c.folders.empty()) return c.folders;
    if (!c.documentsQueried) {
        c.documentsQueried = true;
        c.documentsKnown = platform::QueryDocumentsFolder(&c.documents);
    }
    const std::string ostrev = "Ostrev" + Sep();
    if (c.documentsKnown) c.folders.push_back(c.documents + Sep() + ostrev);
    for (const char* var : {"OneDrive", "USERPROFILE", "PUBLIC"}) {
        if (const char* value = std::getenv(var)) {
            c.folders.push_back(std::string(value) + Sep() + "Documents" + Sep() + ostrev);
        }
    }
    return c.folders;
}

std::u16string WidenPath(const std::string& utf8) {
    std::u16string wide;
    if (utf8.empty()) return wide;
    if (platform::Utf8ToUtf16(utf8, &wide)) return wide;
    if (platform::AnsiToUtf16(utf8, &wide)) return wide;
    return std::u16string();
}

platform::NativePath NativePathOf(const std::string& utf8) {
#if defined(_WIN32)
    const std::u16string wide = WidenPath(utf8);
    return platform::NativePath(wide.begin(), wide.end());
#else
    return utf8;
#endif
}

namespace testing {

void ResetUserFolders() { Cache() = FolderCache(); }

}  // namespace testing
}  // namespace diag
