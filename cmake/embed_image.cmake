# Writes a file's bytes as a C++ source defining tessaro::embedded::kBiosImage and
# kBiosImageSize, for the image the programs carry.
#   cmake -DIMAGE=file.bin -DOUTPUT=file.cpp -P cmake/embed_image.cmake
if(NOT IMAGE OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DIMAGE=<image> -DOUTPUT=<source> -P embed_image.cmake")
endif()
file(READ "${IMAGE}" _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _size "${_digits} / 2")
# Sixteen bytes a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 _line)
string(REGEX REPLACE "(${_line})" "\\1\n" _bytes "${_bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Made from ${IMAGE} by embed_image.cmake; changes are lost at the next build.\n"
  "#include <cstddef>\n#include <cstdint>\n\n"
  "namespace tessaro::embedded {\n"
  "extern const std::uint8_t kBiosImage[];\nextern const std::size_t kBiosImageSize;\n"
  "alignas(16) const std::uint8_t kBiosImage[] = {\n${_bytes}\n};\n"
  "const std::size_t kBiosImageSize = ${_size};\n"
  "} // namespace tessaro::embedded\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
