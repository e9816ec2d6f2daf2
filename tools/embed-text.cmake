# Writes a text file as a C++ header that holds it as one string constant, so that a script the host
# injects is kept and edited as a file of its own and still needs nothing at run time.
# cmake -DSOURCE=<text file> -DHEADER=<header to write> -DNAME=<constant's name> -P embed-text.cmake
file(READ "${SOURCE}" text)
set(delimiter "EMBED")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${SOURCE} holds the raw string's end )${delimiter}\"")
endif()
get_filename_component(name "${SOURCE}" NAME)
file(WRITE "${HEADER}.tmp" "// Made by tools/embed-text.cmake from ${name}; edit that file instead.
#pragma once

inline constexpr char ${NAME}[] = R\"${delimiter}(${text})${delimiter}\";
")
# Rewritten only when the text changed, so that what includes it is not rebuilt for nothing.
file(COPY_FILE "${HEADER}.tmp" "${HEADER}" ONLY_IF_DIFFERENT)
file(REMOVE "${HEADER}.tmp")
