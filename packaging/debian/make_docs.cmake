# Writes the package's copyright file and its Debian changelog (cmake -P, run at every
# build by the target calldesk_package_docs in packaging/CMakeLists.txt).
#
#   -DLICENSE_FILE=  the project's LICENSE: a "Copyright:" and a "License:" line (a
#                    Debian short name), a blank line, then the licence text
#   -DCOPYRIGHT_IN= -DCHANGELOG_IN=  the templates beside this script
#   -DOUT_DIR=       where copyright and changelog.Debian.gz are written
#   -DMAINTAINER= -DVERSION= -DDEB_VERSION=  "Name <address>", 1.0.0, 1.0.0-1
#   -DSOURCE_DIR=    the source tree, for the date of its last commit
#
# The changelog's date is SOURCE_DATE_EPOCH when set, else the last commit's date, else
# a constant, so that two builds of one tree give the same bytes. An output is only
# rewritten when its content changed.
cmake_minimum_required(VERSION 3.25)

foreach(var LICENSE_FILE COPYRIGHT_IN CHANGELOG_IN OUT_DIR MAINTAINER VERSION DEB_VERSION
            SOURCE_DIR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "make_docs.cmake: -D${var}= is missing")
  endif()
endforeach()

# --- copyright: the Files: * paragraph and its licence come from LICENSE.
file(READ "${LICENSE_FILE}" license)
string(REPLACE "\r" "" license "${license}")
string(FIND "${license}" "\n\n" header_end)
if(header_end LESS 0)
  message(FATAL_ERROR "${LICENSE_FILE}: no blank line after the Copyright: and License: lines")
endif()
string(SUBSTRING "${license}" 0 ${header_end} header)
math(EXPR text_begin "${header_end} + 2")
string(SUBSTRING "${license}" ${text_begin} -1 text)
if(NOT header MATCHES "(^|\n)Copyright:[ ]*([^\n]+)")
  message(FATAL_ERROR "${LICENSE_FILE}: its first lines lack \"Copyright: YEAR HOLDERS\"")
endif()
string(STRIP "${CMAKE_MATCH_2}" CALLDESK_COPYRIGHT)
if(NOT header MATCHES "(^|\n)License:[ ]*([^\n]+)")
  message(FATAL_ERROR "${LICENSE_FILE}: its first lines lack \"License: SHORT-NAME\"")
endif()
string(STRIP "${CMAKE_MATCH_2}" CALLDESK_LICENSE_NAME)
if(text MATCHES "\t")
  message(FATAL_ERROR "${LICENSE_FILE}: the licence text holds a tab; use spaces")
endif()
# The text as a field's continuation lines: each line indented by one space, an empty
# line written as " ." (whitespace-only lines count as empty).
string(REGEX REPLACE "[ ]+\n" "\n" text "${text}")
string(STRIP "${text}" text)
if(text STREQUAL "")
  message(FATAL_ERROR "${LICENSE_FILE}: no licence text after the blank line")
endif()
string(REPLACE "\n" "\n " text " ${text}")
while(text MATCHES "\n \n")
  string(REPLACE "\n \n" "\n .\n" text "${text}")
endwhile()
set(CALLDESK_LICENSE_TEXT "${text}")
set(CALLDESK_MAINTAINER "${MAINTAINER}")
configure_file("${COPYRIGHT_IN}" "${OUT_DIR}/copyright" @ONLY NEWLINE_STYLE UNIX)

# --- changelog.Debian.gz
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT epoch MATCHES "^[0-9]+$")
  set(epoch "")
  find_program(GIT_EXECUTABLE git)
  if(GIT_EXECUTABLE)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET RESULT_VARIABLE git_status)
    if(NOT git_status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
      set(epoch "")
    endif()
  endif()
  if(epoch STREQUAL "")
    # Not a git checkout (a source archive) and no SOURCE_DATE_EPOCH: 2026-01-01.
    set(epoch 1767225600)
  endif()
endif()
# string(TIMESTAMP) formats SOURCE_DATE_EPOCH instead of the current time when it is set.
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
string(TIMESTAMP CALLDESK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(CALLDESK_VERSION "${VERSION}")
set(CALLDESK_DEB_VERSION "${DEB_VERSION}")
configure_file("${CHANGELOG_IN}" "${OUT_DIR}/changelog.Debian" @ONLY NEWLINE_STYLE UNIX)

# gzip -n leaves out the name and time of the input, so equal text gives equal bytes.
execute_process(COMMAND gzip -9 -n -c "${OUT_DIR}/changelog.Debian"
                OUTPUT_FILE "${OUT_DIR}/changelog.Debian.gz.new"
                RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip -9 -n ${OUT_DIR}/changelog.Debian failed")
endif()
file(COPY_FILE "${OUT_DIR}/changelog.Debian.gz.new" "${OUT_DIR}/changelog.Debian.gz"
     ONLY_IF_DIFFERENT)
file(REMOVE "${OUT_DIR}/changelog.Debian.gz.new")
