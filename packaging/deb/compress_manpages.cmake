# Run by cpack on the staged files before they are packed: gzip -9n the manual pages.
find_program(_gzip gzip REQUIRED)
file(GLOB_RECURSE _pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man[1-9]/*.[1-9]")
foreach(_page IN LISTS _pages)
  execute_process(COMMAND "${_gzip}" -9nf "${_page}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "gzip ${_page} failed")
  endif()
endforeach()
