# Writes the build header: the project's version and what git says of the
# source tree. A tree without git (a release tarball) is "unknown", unless
# OXIDESK_BUILD_DESCRIPTION in the environment names it (a packager's hook).
set(DESCRIPTION "$ENV{OXIDESK_BUILD_DESCRIPTION}")
if(DESCRIPTION STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(
      COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --always --dirty --tags
      OUTPUT_VARIABLE DESCRIPTION
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET
      RESULT_VARIABLE failed)
    if(failed)
      set(DESCRIPTION "")
    endif()
  endif()
endif()
if(DESCRIPTION STREQUAL "")
  set(DESCRIPTION "unknown")
endif()
# A quote or backslash would end the C string early.
string(REGEX REPLACE "[\"\\\\]" "" DESCRIPTION "${DESCRIPTION}")
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
