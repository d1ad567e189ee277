# Each library offers only its own headers: the .h files among its sources are
# linked (symbolic links, so an edited header needs no new configure) into a folder
# of the library's own, ${CMAKE_BINARY_DIR}/layers/<target>/, at their path below
# src/, and that folder is the library's public include folder. src/ itself is on
# no include path, so a file sees only the headers of the libraries its target
# links: an include across a layer's line does not compile. Call it once per
# library, after its last target_sources.
function(tessaro_export_headers target)
  set(root ${CMAKE_BINARY_DIR}/layers/${target})
  set(src ${PROJECT_SOURCE_DIR}/src)
  # Made anew on each configure: a header that left the library leaves its folder.
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  get_target_property(type ${target} TYPE)
  set(scope PUBLIC)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(file IN LISTS sources)
    if(NOT file MATCHES "\\.h$" OR file MATCHES "^\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX src ${path} NORMALIZE under_src)
    if(NOT under_src)
      message(FATAL_ERROR "${target}: ${file} is not below src/")
    endif()
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${src} OUTPUT_VARIABLE rel)
    cmake_path(GET rel PARENT_PATH rel_dir)
    file(MAKE_DIRECTORY ${root}/${rel_dir})
    file(CREATE_LINK ${path} ${root}/${rel} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()
