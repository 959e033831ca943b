# The set-up every root shares (the top, fuzz/ when built alone, tests/windows): the language
# standard, the default build type, and the warnings for the project's own code.
include_guard(GLOBAL)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

# On by default: Debian 12's compilers (GCC, clang, MinGW-w64) are the supported ones, and the
# packages and CI build with it. Off for a newer compiler that warns about what these do not.
option(QX_WERROR "Treat the compilers' warnings as errors" ON)

# qx_warnings(): the warnings, in the compiler's own form, for the targets of this folder and of
# those added after the call (third-party sources built alongside are added before it). A switch
# over an enum that misses one of its values is an error whatever QX_WERROR says: the link's
# steps rely on it.
function(qx_warnings)
  if(MSVC)
    add_compile_options(/W4 /w14062 /we4062)
    if(QX_WERROR)
      add_compile_options(/WX)
    endif()
  else()
    add_compile_options(-Wall -Wextra -Wpedantic -Werror=switch)
    if(QX_WERROR)
      add_compile_options(-Werror)
    endif()
  endif()
endfunction()

# qx_below(target FOLDER... ): the layer target sits below the folders named (relative to the
# top): it may link none of their libraries, and none of them is on its include path. Called once
# every target exists; a configure that breaks the order stops here.
function(qx_below target)
  get_filename_component(top ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.. ABSOLUTE)
  get_target_property(links ${target} LINK_LIBRARIES)
  get_target_property(dirs ${target} INCLUDE_DIRECTORIES)
  foreach(folder ${ARGN})
    foreach(dir ${dirs})
      if(dir MATCHES "^${top}/${folder}(/|$)")
        message(FATAL_ERROR "${target} has ${dir} on its include path: it sits below ${folder}/")
      endif()
    endforeach()
    foreach(lib ${links})
      if(TARGET ${lib})
        get_target_property(src ${lib} SOURCE_DIR)
        if(src MATCHES "^${top}/${folder}(/|$)")
          message(FATAL_ERROR "${target} links ${lib} of ${folder}/: it sits below it")
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()
