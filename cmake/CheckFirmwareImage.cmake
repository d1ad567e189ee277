# Checks a prepared Bios image when the build is configured: its header must
# descramble (with the keys TESSARO_K1 and TESSARO_K2) to an end offset above 0x2000
# and within 0x2000 + the image's length. Otherwise the image was not scrambled, or
# scrambled with other keys, and a build with it would refuse to update any device.
#
# Also runs as a script, for tests:
#   cmake -DIMAGE=file.bin -DK1=0x5A -DK2=0xC3 -P cmake/CheckFirmwareImage.cmake

# Byte `offset` of the hex text `hex` (two digits a byte) as a number.
function(_tessaro_image_byte hex offset out)
  math(EXPR _at "${offset} * 2")
  string(SUBSTRING "${hex}" ${_at} 2 _digits)
  math(EXPR _value "0x${_digits}")
  set(${out} ${_value} PARENT_SCOPE)
endfunction()

# An optional fourth argument is appended to a refusal (how to clear the setting).
function(tessaro_check_firmware_image image k1 k2)
  set(_hint "${ARGV3}")
  file(SIZE "${image}" _size)
  if(_size LESS 288)
    message(FATAL_ERROR "Bios image ${image} is too short (${_size} bytes, at least 288 needed).${_hint}")
  endif()
  file(READ "${image}" _hex LIMIT 288 HEX)
  set(_end 0)
  # The end offset: header bytes 8 to 10, little-endian. Byte 11 belongs to the same
  # 32-bit field but the tool ignores it, so the check must too.
  foreach(_i RANGE 8 10)
    math(EXPR _s "0x100 + ${_i}")
    math(EXPR _e "0xE0 + ${_i}")
    math(EXPR _d "0xD0 + ${_i}")
    math(EXPR _c "0xC0 + ${_i}")
    _tessaro_image_byte("${_hex}" ${_s} _b)
    _tessaro_image_byte("${_hex}" ${_e} _me)
    _tessaro_image_byte("${_hex}" ${_d} _md)
    _tessaro_image_byte("${_hex}" ${_c} _mc)
    math(EXPR _b "((((${_b} ^ ${_me}) + ${_i} + ${k1}) & 0xFF) ^ ${_md})")
    math(EXPR _b "(((${_b} - (${_i} + ${k2})) & 0xFF) ^ ${_mc})")
    math(EXPR _end "${_end} | (${_b} << (8 * (${_i} - 8)))")
  endforeach()
  math(EXPR _limit "0x2000 + ${_size}")
  if(_end LESS_EQUAL 8192 OR _end GREATER _limit)
    math(EXPR _end_hex "${_end}" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR _limit_hex "${_limit}" OUTPUT_FORMAT HEXADECIMAL)
    foreach(_v _end_hex _limit_hex) # upper-case digits, as the tool shows them
      string(TOUPPER "${${_v}}" ${_v})
      string(REPLACE "0X" "0x" ${_v} "${${_v}}")
    endforeach()
    message(FATAL_ERROR "Bios image ${image}: its header gives the end offset ${_end_hex}, which is not "
                        "above 0x2000 or lies past 0x2000 + the image's ${_size} bytes (${_limit_hex}). "
                        "The image is likely not scrambled (prepare it with 'tessaro-imagetool scramble'), "
                        "or scrambled with other keys than TESSARO_K1=${k1} and TESSARO_K2=${k2}.${_hint}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED IMAGE)
  tessaro_check_firmware_image("${IMAGE}" "${K1}" "${K2}")
  message(STATUS "Bios image ${IMAGE}: header fits the image")
endif()
