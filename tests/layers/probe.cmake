# Builds one probe of the layers' lines and checks the compiler's verdict: with
# FOUND=yes it compiles; with FOUND=no it fails, and for the one reason that the
# header is not on the include path (any other error fails the test).
# cmake -DBUILD_DIR=... -DTARGET=... -DHEADER=... -DFOUND=yes|no -P probe.cmake
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(FOUND)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${HEADER} should compile from ${TARGET}'s library:\n${output}")
  endif()
  message(STATUS "${HEADER}: seen, as it should be")
  return()
endif()
# gcc's and clang's words for a header that is not on the path.
string(FIND "${output}" "${HEADER}: No such file or directory" gcc_says)
string(FIND "${output}" "'${HEADER}' file not found" clang_says)
if(result EQUAL 0)
  message(FATAL_ERROR "${HEADER} compiled from ${TARGET}'s library, across a layer's line")
elseif(gcc_says EQUAL -1 AND clang_says EQUAL -1)
  message(FATAL_ERROR "${TARGET} failed for another reason than the hidden header:\n${output}")
endif()
message(STATUS "${HEADER}: not found, as it should be")
