# The Bios image the programs carry: a prepared one from TESSARO_FIRMWARE_IMAGE, else
# the shipped sample. Included by the Linux and the Windows build alike; checks the
# image when configuring and sets TESSARO_EMBEDDED_IMAGE to its absolute path.
#
# tessaro_embed_image(target) puts the image, and EmbeddedImageBytes() that reads it,
# into `target` (a static library): on Windows as resource "BIOS" of type "BINARY" in
# every executable that links it, elsewhere as a C++ array generated from the file at
# build time.

# A refused image stays in the cache, so every refusal says how to clear it.
set(_tessaro_image_clear_hint "")
if(TESSARO_FIRMWARE_IMAGE)
  set(_tessaro_image_clear_hint
      " TESSARO_FIRMWARE_IMAGE stays in this build folder's cache until changed: configure again with "
      "-UTESSARO_FIRMWARE_IMAGE (or -DTESSARO_FIRMWARE_IMAGE=) to embed the shipped sample, or with "
      "-DTESSARO_FIRMWARE_IMAGE=<prepared image> to embed another one.")
  string(CONCAT _tessaro_image_clear_hint ${_tessaro_image_clear_hint})
  get_filename_component(TESSARO_EMBEDDED_IMAGE "${TESSARO_FIRMWARE_IMAGE}" ABSOLUTE
                         BASE_DIR "${CMAKE_SOURCE_DIR}")
else()
  set(TESSARO_EMBEDDED_IMAGE "${CMAKE_SOURCE_DIR}/firmware/tessaro-bios-sample.bin")
endif()
if(NOT EXISTS "${TESSARO_EMBEDDED_IMAGE}" OR IS_DIRECTORY "${TESSARO_EMBEDDED_IMAGE}")
  message(FATAL_ERROR "Bios image to embed not found: ${TESSARO_EMBEDDED_IMAGE} "
                      "(set TESSARO_FIRMWARE_IMAGE to an existing image file).${_tessaro_image_clear_hint}")
endif()
file(SIZE "${TESSARO_EMBEDDED_IMAGE}" _tessaro_image_size)
if(_tessaro_image_size LESS 288)
  message(FATAL_ERROR "Bios image ${TESSARO_EMBEDDED_IMAGE} is too short "
                      "(${_tessaro_image_size} bytes, at least 288 needed).${_tessaro_image_clear_hint}")
endif()
if(TESSARO_FIRMWARE_IMAGE)
  include(${CMAKE_CURRENT_LIST_DIR}/CheckFirmwareImage.cmake)
  tessaro_check_firmware_image("${TESSARO_EMBEDDED_IMAGE}" "${TESSARO_K1}" "${TESSARO_K2}"
                               "${_tessaro_image_clear_hint}")
endif()
# Re-run the checks above whenever the image changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TESSARO_EMBEDDED_IMAGE}")

set(_tessaro_embed_script ${CMAKE_CURRENT_LIST_DIR}/embed_image.cmake)

function(tessaro_embed_image target)
  set(_image "${TESSARO_EMBEDDED_IMAGE}")
  # Tests compare the embedded bytes with this file.
  set_target_properties(${target} PROPERTIES TESSARO_IMAGE_FILE "${_image}")
  if(WIN32)
    enable_language(RC)
    set(_rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_bios.rc)
    # windres reads the path as a C string: forward slashes need no escapes.
    file(TO_CMAKE_PATH "${_image}" _rc_path)
    file(CONFIGURE OUTPUT ${_rc} CONTENT "BIOS BINARY \"${_rc_path}\"\n" @ONLY)
    set_source_files_properties(${_rc} PROPERTIES OBJECT_DEPENDS "${_image}")
    # A resource no code refers to would be dropped from a static library: its object
    # goes into every executable that links the target.
    add_library(${target}_bios OBJECT ${_rc})
    target_sources(${target} INTERFACE $<TARGET_OBJECTS:${target}_bios>
                   PRIVATE ${CMAKE_SOURCE_DIR}/src/update/image_bytes_win.cpp)
  else()
    set(_cpp ${CMAKE_CURRENT_BINARY_DIR}/${target}_bios.cpp)
    add_custom_command(OUTPUT ${_cpp}
      COMMAND ${CMAKE_COMMAND} -DIMAGE=${_image} -DOUTPUT=${_cpp} -P ${_tessaro_embed_script}
      DEPENDS ${_image} ${_tessaro_embed_script}
      COMMENT "Embedding the Bios image ${_image}"
      VERBATIM)
    target_sources(${target} PRIVATE ${_cpp} ${CMAKE_SOURCE_DIR}/src/update/image_bytes_generated.cpp)
  endif()
endfunction()
