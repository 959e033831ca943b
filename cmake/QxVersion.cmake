# qx_version: an INTERFACE target that gives QxVersion.h (QX_VERSION, QX_GIT_REVISION) to whatever
# links it. The header is written at configure time and again at every build by the target
# qx_version_header, so a new commit or a change of the tree shows in the next build without
# configuring again; the header is rewritten only when the revision changed.
# Included by the top CMakeLists.txt, and by tools/qxflash for builds that take qxflash into a
# project of their own (tests/windows).
include_guard(GLOBAL)

set(qx_root ${CMAKE_CURRENT_LIST_DIR}/..)
cmake_path(NORMAL_PATH qx_root)
if(PROJECT_NAME STREQUAL "qxupdate")
  set(qx_version_number ${PROJECT_VERSION})
else()
  # Another project: the version still comes from the one project() line of the top file.
  file(STRINGS ${qx_root}/CMakeLists.txt qx_project_line REGEX "^project\\(qxupdate VERSION ")
  string(REGEX MATCH "VERSION ([0-9.]+)" qx_match "${qx_project_line}")
  set(qx_version_number ${CMAKE_MATCH_1})
endif()

# The host's git, in cross builds too (their toolchain files look for programs on the host).
find_package(Git QUIET)
if(NOT GIT_FOUND)
  set(GIT_EXECUTABLE "")
endif()
set(qx_version_dir ${CMAKE_BINARY_DIR}/generated)
set(qx_version_args
    -DQX_SOURCE_DIR=${qx_root} -DQX_VERSION=${qx_version_number}
    -DQX_TEMPLATE=${CMAKE_CURRENT_LIST_DIR}/QxVersion.h.in
    -DQX_OUTPUT=${qx_version_dir}/QxVersion.h -DGIT_EXECUTABLE=${GIT_EXECUTABLE})
execute_process(COMMAND ${CMAKE_COMMAND} ${qx_version_args}
                        -P ${CMAKE_CURRENT_LIST_DIR}/QxVersionWrite.cmake)
add_custom_target(qx_version_header
  COMMAND ${CMAKE_COMMAND} ${qx_version_args} -P ${CMAKE_CURRENT_LIST_DIR}/QxVersionWrite.cmake
  BYPRODUCTS ${qx_version_dir}/QxVersion.h
  COMMENT "Looking up the git revision"
  VERBATIM)

add_library(qx_version INTERFACE)
target_include_directories(qx_version INTERFACE ${qx_version_dir})
add_dependencies(qx_version qx_version_header)
