# Cross-compiling toolchain for the 64-bit Windows build (QelVerdane.dll, ffglhost.exe) with
# Debian's mingw-w64, posix-thread variant: std::thread/std::mutex/call_once need winpthreads.
# Used as: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQV_WIN_DEPS_DIR=<prefix> ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QV_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QV_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QV_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# GLEW, zlib and libpng are not packaged for mingw; cmake/build-win-deps.sh builds them into
# this prefix (include/, lib/), where find_package(PNG) finds them too. try_compile projects
# re-read this file without the cache, so the value is handed on to them explicitly.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_WIN_DEPS_DIR)
if(NOT QV_WIN_DEPS_DIR AND DEFINED ENV{QV_WIN_DEPS_DIR})
  set(QV_WIN_DEPS_DIR "$ENV{QV_WIN_DEPS_DIR}")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${QV_MINGW_TRIPLE} ${QV_WIN_DEPS_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The DLL runs inside a host that ships none of mingw's runtime DLLs, and ffglhost.exe runs
# where they are not installed either: link libgcc, libstdc++ and winpthreads in.
set(QV_MINGW_STATIC_RUNTIME "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${QV_MINGW_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${QV_MINGW_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${QV_MINGW_STATIC_RUNTIME}")

# The prefix's headers and libraries as if they were the system's, so that targets can name
# plain `glew32s` and `#include <GL/glew.h>` exactly as on Linux.
if(QV_WIN_DEPS_DIR)
  set(CMAKE_C_FLAGS_INIT "-isystem ${QV_WIN_DEPS_DIR}/include")
  set(CMAKE_CXX_FLAGS_INIT "-isystem ${QV_WIN_DEPS_DIR}/include")
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -L${QV_WIN_DEPS_DIR}/lib")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -L${QV_WIN_DEPS_DIR}/lib")
  string(APPEND CMAKE_MODULE_LINKER_FLAGS_INIT " -L${QV_WIN_DEPS_DIR}/lib")
endif()

# Targets the Linux build gets from find_package, provided after project() for Windows.
set(CMAKE_PROJECT_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-targets.cmake)
