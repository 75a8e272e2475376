// Portable names for the few operating-system services the diagnostics use: the
// user's documents folder, text-encoding conversion, file status, appending to a
// file and the local time. Folders_win.cpp answers them with the Windows calls,
// Folders_posix.cpp in the terms of a POSIX system.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace platform {

#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
// File calls take UTF-16 names on Windows.
using NativePath = std::wstring;
#else
constexpr char kPathSeparator = '/';
// File names are byte strings here; UTF-8 goes to the system as it is.
using NativePath = std::string;
#endif

// The user's documents folder as UTF-8, without a trailing separator. Windows asks the
// shell (SHGetFolderPathW, looked up at run time in "shell32.dll"); POSIX systems read the
// XDG user-directories setting and fall back to $HOME/Documents. False when there is none.
bool QueryDocumentsFolder(std::string* utf8);

// Strict UTF-8 to UTF-16: false on any invalid or truncated sequence, `out` untouched.
bool Utf8ToUtf16(const std::string& utf8, std::u16string* out);

// The system's 8-bit code page to UTF-16 (the ANSI code page on Windows; elsewhere
// ISO-8859-1, which maps every byte). False only when the conversion itself fails.
bool AnsiToUtf16(const std::string& bytes, std::u16string* out);

// UTF-16 to UTF-8: false on unpaired surrogates.
bool Utf16ToUtf8(const std::u16string& utf16, std::string* out);

// True when the file system has an entry of that name (_wstat64 / stat succeeds).
bool PathExists(const NativePath& path);

// Opens the file for appending in binary mode ("ab"); null when it cannot be opened.
std::FILE* OpenForAppend(const NativePath& path);

// Seconds of the real-time clock since the epoch (_time64 / time).
std::int64_t WallClockSeconds();

// Breaks a wall-clock time down into local time (_localtime64 / localtime_r).
bool ToLocalTime(std::int64_t seconds, std::tm* out);

}  // namespace platform
