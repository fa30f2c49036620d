# Turns uPlot's minified script, its style sheet and its licence into a header of byte
# arrays, so that alignex5-results writes a page that carries them and needs no network.
#   cmake -DJS=... -DCSS=... -DLICENSE=... -DPACKAGE=.../package.json -DOUT=... -P embed.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/embed_bytes.cmake)
file(READ ${PACKAGE} package)
string(REGEX MATCH "\"version\": *\"([^\"]+)\"" found "${package}")
set(version ${CMAKE_MATCH_1})
file(READ ${JS} js)
# The script goes inside a <script> element, which the first "</script" would end.
string(FIND "${js}" "</script" bad)
if(NOT bad EQUAL -1)
  message(FATAL_ERROR "${JS} holds </script: it cannot be embedded as it is")
endif()
set(text "// Generated from uPlot ${version} by src/results/embed.cmake: do not edit.\n")
string(APPEND text "#define UPLOT_VERSION \"${version}\"\n")
foreach(part JS CSS LICENSE)
  embed_bytes_append(text UPLOT_${part} ${${part}})
endforeach()
embed_bytes_write(${OUT} "${text}")
