# Writes the package's copyright file: TEMPLATE with the text of the fonts'
# licence (SIL Open Font License 1.1) from OFL_FILE, the licence file of the
# font package the pages are built with, in place of @MURMURLY_OFL_TEXT@.
#
#   cmake -DTEMPLATE=copyright.in -DOFL_FILE=.../LICENSE -DOUTPUT=copyright -P copyright.cmake

if(NOT EXISTS "${OFL_FILE}")
  message(FATAL_ERROR "The fonts' licence ${OFL_FILE} is missing; the package's copyright file "
    "takes it from the font packages of ui/ (npm ci in ui/ installs them)")
endif()
file(STRINGS "${OFL_FILE}" lines)
set(text "")
set(in_licence FALSE)
foreach(line IN LISTS lines)
  # The font package's own preface (its copyright line) comes before the licence.
  if(line MATCHES "^SIL OPEN FONT LICENSE Version 1\\.1")
    set(in_licence TRUE)
  endif()
  if(NOT in_licence)
    continue()
  endif()
  string(STRIP "${line}" stripped)
  if(stripped STREQUAL "")
    string(APPEND text " .\n")
  else()
    string(REGEX REPLACE "[ \t]+$" "" line "${line}")
    string(APPEND text " ${line}\n")
  endif()
endforeach()
if(NOT in_licence)
  message(FATAL_ERROR "${OFL_FILE} does not hold the SIL Open Font License 1.1")
endif()
string(REGEX REPLACE "( \\.\n)+$" "" MURMURLY_OFL_TEXT "${text}")
string(REGEX REPLACE "\n$" "" MURMURLY_OFL_TEXT "${MURMURLY_OFL_TEXT}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
