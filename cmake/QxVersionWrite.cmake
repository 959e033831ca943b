# cmake -DQX_SOURCE_DIR=... -DQX_VERSION=... -DQX_TEMPLATE=... -DQX_OUTPUT=... [-DGIT_EXECUTABLE=...]
#       -P QxVersionWrite.cmake
# Writes the version header. configure_file leaves the file untouched when its text is the same,
# so a build without a new commit or a change of the tree recompiles nothing.
# Never fails for want of git: the revision is "unknown" then.
set(QX_GIT_REVISION unknown)
# .git is a folder in a clone, a file in a worktree. Checking for it keeps a source tree unpacked
# inside some other repository from taking that repository's commit.
if(GIT_EXECUTABLE AND EXISTS "${QX_SOURCE_DIR}/.git")
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -C "${QX_SOURCE_DIR}" rev-parse --short HEAD
    RESULT_VARIABLE failed
    OUTPUT_VARIABLE revision
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  if(NOT failed AND revision MATCHES "^[0-9a-f]+$")
    set(QX_GIT_REVISION ${revision})
    # Changes of tracked files only: build folders and new untracked files do not count.
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" -C "${QX_SOURCE_DIR}" status --porcelain --untracked-files=no
      RESULT_VARIABLE failed
      OUTPUT_VARIABLE changes
      ERROR_QUIET)
    if(NOT failed AND NOT changes STREQUAL "")
      string(APPEND QX_GIT_REVISION -dirty)
    endif()
  endif()
endif()
configure_file("${QX_TEMPLATE}" "${QX_OUTPUT}" @ONLY)
