// Where the diagnostics look for the "perf_on" marker and write "perf.log": the user's
// Ostrev folders, built once per process from the documents folder and the environment,
// and the conversion of their UTF-8 names into the form the file calls take.
#pragma once

#include <string>
#include <vector>

#include "platform/OsServices.h"

namespace diag {

// Candidate folders, each ending in the platform's path separator, in this order: the
// documents folder + "Ostrev", then $OneDrive, $USERPROFILE and $PUBLIC each +
// "Documents/Ostrev", skipping what is missing. Nothing is checked or created. The list is
// kept for the process; an empty list is built again at the next call.
const std::vector<std::string>& UserFolders();

// UTF-8 to UTF-16: empty in, empty out; strict UTF-8 first, and when that fails the bytes
// are read in the system's 8-bit code page instead.
std::u16string WidenPath(const std::string& utf8);

// The name as the platform's file calls take it (the widened form on Windows, the UTF-8
// bytes elsewhere).
platform::NativePath NativePathOf(const std::string& utf8);

}  // namespace diag
