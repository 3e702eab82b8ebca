# Writes a C++ source holding the bytes of INPUT (the PEM bundle of public root certificates)
# so that the program carries its own trust roots. Run by a build step: cmake -P.
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "root certificate bundle not found: ${INPUT}")
endif()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "root certificate bundle is empty: ${INPUT}")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated at build time from ${INPUT}; do not edit.
#include <cstddef>

namespace tolvi::net::detail {
extern const unsigned char kBuiltinRoots[] = {
${bytes}
};
extern const std::size_t kBuiltinRootsSize = sizeof(kBuiltinRoots);
}  // namespace tolvi::net::detail
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
