# The Windows artefact: a zip of the command line with the README and the licence
# texts of what it links in, made by `cpack` in the Windows build folder.
# It holds those of the programs that this build makes.
foreach(_program IN ITEMS tessaro-update tessaro-update-cli)
  if(TARGET ${_program})
    install(TARGETS ${_program} RUNTIME DESTINATION .)
  endif()
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION .)

# The terms of the libraries in the programs, as Debian records them for the
# packages they are built from.
set(_doc /usr/share/doc)
set(_licences
  ${_doc}/libsqlite3-0/copyright sqlite3.copyright.txt
  ${_doc}/libpq5/copyright libpq.copyright.txt
  ${_doc}/gcc-mingw-w64-base/copyright gcc-runtime.copyright.txt
  ${_doc}/mingw-w64-x86-64-dev/copyright mingw-w64-runtime.copyright.txt
  /usr/share/common-licenses/GPL-3 GPL-3.txt)
# The command line's header-only libraries are compiled into it.
if(TARGET tessaro-update-cli)
  list(APPEND _licences
    ${_doc}/libcli11-dev/copyright cli11.copyright.txt
    ${_doc}/nlohmann-json3-dev/copyright nlohmann-json.copyright.txt)
endif()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/LICENSES.txt DESTINATION licences)
while(_licences)
  list(POP_FRONT _licences _from _to)
  if(NOT EXISTS ${_from})
    message(FATAL_ERROR "${_from} is missing: the zip needs its licence text (scripts/windows/test.sh installs the package)")
  endif()
  install(FILES ${_from} DESTINATION licences RENAME ${_to})
endwhile()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-windows-x64)
# One folder of the package's name in the zip, not loose files.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
