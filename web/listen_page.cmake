# The listener's page as one self-contained file: web/listen.html with the player's engine
# and the page's scripts (web/listen/, in the order below) put in its script, listen.css in
# its style, and @VERSION@ replaced. A
# script for CMake's script mode, so that the site's build (tools/build_web.sh) and the
# native build, which embeds the page in alignex5-batch, make the same bytes with neither
# emscripten nor node:
#
#   cmake -DSOURCE_DIR=web -DOUTPUT=listen.html -DVERSION=5.0.2 -P web/listen_page.cmake
# The policies of today: no @VAR@ replaced in this script's own arguments.
cmake_minimum_required(VERSION 3.16)

foreach(name SOURCE_DIR OUTPUT VERSION)
  if(NOT DEFINED ${name} OR "${${name}}" STREQUAL "")
    message(FATAL_ERROR "listen_page.cmake: give -D${name}=...")
  endif()
endforeach()

# What the scripts share comes first, the methods before what opens the set; a new method
# is one more file before main.js.
set(scripts player_engine.js listen/core.js listen/hash.js listen/verified.js listen/set.js listen/store.js
    listen/results.js listen/screen.js listen/training.js listen/abchr.js listen/abx.js listen/mushra.js listen/main.js)

file(READ "${SOURCE_DIR}/listen.html" page)
file(READ "${SOURCE_DIR}/listen.css" style)
set(code "")
foreach(script IN LISTS scripts)
  file(READ "${SOURCE_DIR}/${script}" part)
  if(code STREQUAL "")
    set(code "${part}")
  else()
    string(CONCAT code "${code}" "\n" "${part}")
  endif()
endforeach()

# A closing tag inside them would end the script or the style early.
string(TOLOWER "${code}" lower_code)
string(TOLOWER "${style}" lower_style)
if(lower_code MATCHES "</script" OR lower_style MATCHES "</style")
  message(FATAL_ERROR "listen_page.cmake: a closing tag inside the page's script or style")
endif()
foreach(marker "@LISTEN_SCRIPT@" "@LISTEN_STYLE@")
  string(FIND "${page}" "${marker}" at)
  if(at LESS 0)
    message(FATAL_ERROR "listen_page.cmake: ${SOURCE_DIR}/listen.html has no ${marker}")
  endif()
endforeach()

# The style and script go in after the version, so that nothing in them is replaced (the
# script reads the version from the page).
string(REPLACE "@VERSION@" "${VERSION}" page "${page}")
string(REPLACE "@LISTEN_STYLE@" "${style}" page "${page}")
string(REPLACE "@LISTEN_SCRIPT@" "${code}" page "${page}")
file(WRITE "${OUTPUT}.part" "${page}")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
