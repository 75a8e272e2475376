# Writes one C++ source holding every GLSL file as a raw string constant (the header that
# declares them is written at configure time, see CMakeLists.txt). Runs only when a shader
# changed, and writes the source every time it runs so that its date settles the rule.
set(cpp "// Generated from shaders/*.glsl; do not edit.\n#include \"shaders/ShaderSources.h\"\n\nnamespace shaders {\n")
string(REPLACE "|" ";" INPUTS "${INPUTS}")
foreach(f ${INPUTS})
  get_filename_component(base ${f} NAME_WE)
  file(READ ${f} text)
  # A line #include "Piece.glsl" is replaced by that file's text: shared pieces are written
  # once and every constant is still a whole program text.
  get_filename_component(dir ${f} DIRECTORY)
  string(REGEX MATCHALL "#include \"[A-Za-z0-9_]+\\.glsl\"" includes "${text}")
  foreach(line ${includes})
    string(REGEX REPLACE "#include \"([A-Za-z0-9_]+\\.glsl)\"" "\\1" piece "${line}")
    file(READ ${dir}/${piece} pieceText)
    string(REPLACE "${line}" "${pieceText}" text "${text}")
  endforeach()
  string(FIND "${text}" ")glsl\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${f} contains the raw-string delimiter")
  endif()
  string(APPEND cpp "const char k${base}[] = R\"glsl(${text})glsl\";\n")
endforeach()
string(APPEND cpp "}  // namespace shaders\n")
file(WRITE ${OUT_CPP} "${cpp}")
