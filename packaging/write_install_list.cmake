# Run last by `cmake --install`: lists every file installed into this prefix beside
# an uninstall script in <prefix>/share/tessaro-update, so that an uninstall removes
# this install's files alone (build/install_manifest.txt keeps only the latest one).
get_filename_component(_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(_dir "${_prefix}/share/tessaro-update")
set(_list "# prefix: ${_prefix}\n")
foreach(_f IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  # Recorded as installed for the prefix, without the staging folder.
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    string(FIND "${_f}" "$ENV{DESTDIR}" _at)
    if(_at EQUAL 0)
      string(LENGTH "$ENV{DESTDIR}" _n)
      string(SUBSTRING "${_f}" ${_n} -1 _f)
    endif()
  endif()
  string(APPEND _list "${_f}\n")
endforeach()
string(APPEND _list "${_dir}/installed-files.txt\n${_dir}/uninstall.sh\n")
file(WRITE "$ENV{DESTDIR}${_dir}/installed-files.txt" "${_list}")
file(INSTALL DESTINATION "${_dir}" TYPE PROGRAM FILES "${TESSARO_UNINSTALL_SCRIPT}")
