# whisper.cpp, linked statically with its CPU backend.
#
# Exactly one version is accepted: model loading and decoding behaviour differ
# between releases, and the app is tested against this one. The private build
# made by scripts/build-whisper.sh is preferred; an installed whisper.cpp of
# the same version is the fallback.
#
# Provides:
#   whisper                 link target (pulls in ggml)
#   MURMURLY_WHISPER_CLI    whisper.cpp's command-line tool, for benchmarks

set(MURMURLY_WHISPER_VERSION 1.9.1)
set(MURMURLY_WHISPER_PREFIX "${PROJECT_SOURCE_DIR}/.deps/whisper-${MURMURLY_WHISPER_VERSION}"
  CACHE PATH "Install prefix of the private whisper.cpp build (scripts/build-whisper.sh)")

# The installed package names its version file whisper-version.cmake, which
# find_package() never reads, so a version request could not match any
# install. The version is checked against what the package reports instead.
block(SCOPE_FOR VARIABLES PROPAGATE whisper_FOUND WHISPER_VERSION WHISPER_BIN_DIR WHISPER_SHARED_LIB)
  # Searched before the system so the private build wins; ggml, which the
  # whisper package looks up on its own, is found through the same path.
  list(PREPEND CMAKE_PREFIX_PATH "${MURMURLY_WHISPER_PREFIX}")
  find_package(whisper CONFIG QUIET)
endblock()

if(NOT whisper_FOUND OR NOT TARGET whisper)
  message(FATAL_ERROR
    "whisper.cpp ${MURMURLY_WHISPER_VERSION} was not found (looked in ${MURMURLY_WHISPER_PREFIX} "
    "and system-wide).\n"
    "Build it with:  scripts/build-whisper.sh")
endif()
if(NOT WHISPER_VERSION STREQUAL MURMURLY_WHISPER_VERSION)
  message(FATAL_ERROR
    "whisper.cpp ${WHISPER_VERSION} found at ${whisper_DIR}, but exactly "
    "${MURMURLY_WHISPER_VERSION} is required.\n"
    "Build it with:  scripts/build-whisper.sh")
endif()

# With static archives a missing backend shows up only as undefined symbols
# at the final link of some executable; name the culprit here instead.
if(NOT WHISPER_SHARED_LIB)
  foreach(required_target IN ITEMS ggml::ggml ggml::ggml-base ggml::ggml-cpu)
    if(NOT TARGET ${required_target})
      message(FATAL_ERROR
        "The whisper.cpp install at ${whisper_DIR} lacks ${required_target}; "
        "rebuild it with scripts/build-whisper.sh")
    endif()
  endforeach()
endif()

find_program(MURMURLY_WHISPER_CLI NAMES whisper-cli
  PATHS "${WHISPER_BIN_DIR}" NO_DEFAULT_PATH
  DOC "whisper.cpp command-line tool of the linked version (benchmarks compare against it)")
if(NOT MURMURLY_WHISPER_CLI)
  message(WARNING "whisper-cli not found next to whisper.cpp in ${WHISPER_BIN_DIR}; "
    "benchmarks that compare against it will be skipped")
endif()

message(STATUS "whisper.cpp ${MURMURLY_WHISPER_VERSION}: ${whisper_DIR}")
