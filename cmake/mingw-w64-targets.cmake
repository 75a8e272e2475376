# Included after project() by the mingw-w64 toolchain: the imported targets that Linux gets
# from find_package(OpenGL/GLEW), so a target can link GLEW::GLEW or OpenGL::GL on either side.
if(NOT TARGET OpenGL::GL)
  add_library(OpenGL::GL INTERFACE IMPORTED)
  set_target_properties(OpenGL::GL PROPERTIES INTERFACE_LINK_LIBRARIES opengl32)
endif()
if(NOT TARGET OpenGL::OpenGL)
  add_library(OpenGL::OpenGL INTERFACE IMPORTED)
  set_target_properties(OpenGL::OpenGL PROPERTIES INTERFACE_LINK_LIBRARIES opengl32)
endif()
if(NOT TARGET GLEW::GLEW)
  if(NOT EXISTS "${QV_WIN_DEPS_DIR}/lib/libglew32s.a")
    message(FATAL_ERROR "GLEW for Windows not found in '${QV_WIN_DEPS_DIR}': "
                        "run cmake/build-win-deps.sh <prefix> and pass -DQV_WIN_DEPS_DIR=<prefix>")
  endif()
  add_library(GLEW::GLEW STATIC IMPORTED)
  set_target_properties(GLEW::GLEW PROPERTIES
    IMPORTED_LOCATION "${QV_WIN_DEPS_DIR}/lib/libglew32s.a"
    INTERFACE_INCLUDE_DIRECTORIES "${QV_WIN_DEPS_DIR}/include"
    INTERFACE_COMPILE_DEFINITIONS "GLEW_STATIC;GLEW_NO_GLU"
    INTERFACE_LINK_LIBRARIES opengl32)
endif()

# Windows finds a program's DLLs beside it: ffglhost.exe and QelVerdane.dll both go to the
# build directory's root, where a Windows user would also put them side by side.
if(NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
