# Writes one C++ source holding every GLSL file as a raw string constant (the header that
# declares them is written at configure time, see CMakeLists.txt). Runs only when a shader
# changed, and writes the source every time it runs so that its date settles the rule.
set(cpp "// Generated from shaders/*.glsl; do not edit.\n#include \"shaders/ShaderSources.h\"\n\nnamespace shaders {\n")
string(REPLACE "|" ";" INPUTS "${INPUTS}")
foreach(f ${INPUTS})
  get_filename_component(base ${f} NAME_WE)
  file(READ ${f} text)
  string(FIND "${text}" ")glsl\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${f} contains the raw-string delimiter")
  endif()
  string(APPEND cpp "const char k${base}[] = R\"glsl(${text})glsl\";\n")
endforeach()
string(APPEND cpp "}  // namespace shaders\n")
file(WRITE ${OUT_CPP} "${cpp}")
