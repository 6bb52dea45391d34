# Script mode (cmake -P): writes OUTPUT, a header whose constexpr
# std::string_view NAME in namespace NAMESPACE holds the bytes of INPUT, a
# GLSL file, so that shader text is kept and edited as GLSL and still reaches
# the program without a file read at run time. Every byte is written as an
# escape, so nothing in the text can end the literal early.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
file(RELATIVE_PATH shown ${SOURCE_ROOT} ${INPUT})
set(lines "")
set(offset 0)
while(offset LESS hex_length)
  string(SUBSTRING "${hex}" ${offset} 64 chunk)
  string(REGEX REPLACE "(..)" "\\\\x\\1" chunk "${chunk}")
  string(APPEND lines "    \"${chunk}\"\n")
  math(EXPR offset "${offset} + 64")
endwhile()
if(size EQUAL 0)
  set(lines "    \"\"\n")
endif()
set(text "// Generated from ${shown} by cmake/EmbedGlsl.cmake; edit that file.
#pragma once

#include <string_view>

namespace ${NAMESPACE} {

inline constexpr std::string_view ${NAME}{
${lines}    , ${size}};

}  // namespace ${NAMESPACE}
")
# Rewriting an unchanged header would rebuild everything that includes it.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${text}")
