# Turns uPlot's minified script, its style sheet and its licence into a header of byte
# arrays, so that alignex5-results writes a page that carries them and needs no network.
#   cmake -DJS=... -DCSS=... -DLICENSE=... -DPACKAGE=.../package.json -DOUT=... -P embed.cmake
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
  file(READ ${${part}} hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR length "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Lines of a few hundred bytes keep the compiler's diagnostics readable.
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  string(APPEND text "static const unsigned char UPLOT_${part}[] = {\n${bytes}0};\n")
  string(APPEND text "static const unsigned long UPLOT_${part}_SIZE = ${length};\n")
endforeach()
file(WRITE ${OUT}.new "${text}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.new ${OUT})
