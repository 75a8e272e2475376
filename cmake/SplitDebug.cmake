# The binaries that ship (the plug-in, ffglhost) leave the build without their debug
# information: it moves into NAME.debug beside each, and the binary keeps a link to that file
# (.gnu_debuglink: its name and a CRC32 of it) and a build-id. gdb, addr2line and valgrind
# find the file through the link, so the build and the tests work on the stripped binary that
# the release archives carry, byte for byte, and a crash address in it can still be read
# against the symbols archive. On Windows the build-id is the CodeView record (RSDS, a GUID)
# that crash dumps name a module by. Sanitizer and fuzzer builds are never shipped and keep
# their debug information inside, where their symbolizers look first.
include_guard(GLOBAL)

if(QV_SANITIZE OR QV_FUZZ)
  set(QV_SPLIT_DEBUG_DEFAULT OFF)
else()
  set(QV_SPLIT_DEBUG_DEFAULT ON)
endif()
option(QV_SPLIT_DEBUG "Strip the plug-in and ffglhost, their debug information in NAME.debug beside them"
  ${QV_SPLIT_DEBUG_DEFAULT})
if(QV_SPLIT_DEBUG AND NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "QV_SPLIT_DEBUG needs objcopy (binutils), which CMake did not find")
endif()

function(qv_split_debug target)
  if(NOT QV_SPLIT_DEBUG)
    return()
  endif()
  target_link_options(${target} PRIVATE "LINKER:--build-id")
  # --only-keep-debug keeps the symbol table and the build-id with the debug sections;
  # --strip-all then leaves the binary only what loading it needs (a library keeps its
  # dynamic symbols).
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${target}> $<TARGET_FILE_NAME:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
            $<TARGET_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Moving the debug information of ${target} into its .debug file"
    VERBATIM)
endfunction()
