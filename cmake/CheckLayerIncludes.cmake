# Fails when a source of a layer includes a header of a layer above it.
#
# Run by nookling_check_layer() as a build step:
#   cmake -DLIST=<file that sets SOURCES, ALLOWED, WIDGETS> -DSTAMP=<file> -P CheckLayerIncludes.cmake
# Project headers are included by their folder below src/ ("model/Friend.h");
# a folder not in ALLOWED is a higher layer. Without WIDGETS the sources may
# not reach Qt's widget or multimedia modules either.
cmake_minimum_required(VERSION 3.25)
include(${LIST})

set(_errors "")
foreach(_source IN LISTS SOURCES)
  file(STRINGS "${_source}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "#[ \t]*include[ \t]*\"([A-Za-z0-9_]+)/[^\"]+\"")
      set(_folder "${CMAKE_MATCH_1}")
      if(NOT _folder IN_LIST ALLOWED AND _folder IN_LIST LAYERED_FOLDERS)
        string(STRIP "${_line}" _line)
        string(APPEND _errors "  ${_source}: ${_line} (\"${_folder}/\" is above ${LAYER})\n")
      endif()
    elseif(NOT WIDGETS AND _line MATCHES "#[ \t]*include[ \t]*<(QtWidgets|QtMultimedia|QtMultimediaWidgets)/")
      string(STRIP "${_line}" _line)
      string(APPEND _errors "  ${_source}: ${_line} (${LAYER} does not use Qt ${CMAKE_MATCH_1})\n")
    endif()
  endforeach()
endforeach()

if(_errors)
  list(JOIN ALLOWED ", " _allowed)
  message(FATAL_ERROR "${LAYER} may include only ${_allowed}:\n${_errors}")
endif()
file(TOUCH "${STAMP}")
