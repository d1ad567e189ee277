# The Windows build: what of the core needs no toolkit, and the HID backend on
# SetupApi and the HID class driver. Included by the top-level CMakeLists.txt in
# place of the Qt build when cross-building for Windows.
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.h.in ${CMAKE_BINARY_DIR}/generated/build_config.h @ONLY)
find_package(Threads REQUIRED)

set(_src ${CMAKE_SOURCE_DIR}/src)
add_library(tessaro_common STATIC ${_src}/common/clock.cpp ${_src}/common/ansi.cpp ${_src}/common/event_loop.cpp ${_src}/common/run_loop.cpp ${_src}/common/run_loop_win.cpp)
target_include_directories(tessaro_common PUBLIC ${_src} ${CMAKE_BINARY_DIR}/generated)

# Status codes, the image, the write code and the named-mutex device lock.
add_library(tessaro_core STATIC
  ${_src}/device/status.cpp
  ${_src}/update/firmware_image.cpp
  ${_src}/update/write_code.cpp
  ${_src}/update/device_lock.cpp
  ${_src}/update/device_lock_win.cpp)
target_link_libraries(tessaro_core PUBLIC tessaro_common)

# The boot-loader model the tests talk to in place of a unit.
add_library(tessaro_sim STATIC ${_src}/sim/sim_device.cpp ${_src}/sim/tessaro_model.cpp)
target_link_libraries(tessaro_sim PUBLIC tessaro_core)

add_library(tessaro_win_hid STATIC
  ${_src}/platform/hid_backend.h
  ${_src}/platform/windows/win_hid_backend.h ${_src}/platform/windows/win_hid_backend.cpp
  ${_src}/platform/windows/ansi_text.h ${_src}/platform/windows/ansi_text.cpp)
target_link_libraries(tessaro_win_hid PUBLIC tessaro_common Threads::Threads PRIVATE setupapi hid)

# Ctrl-C and the console's closing ask a write to stop at its block boundary.
add_library(tessaro_cli_interrupt STATIC ${_src}/cli/interrupt.h ${_src}/cli/interrupt.cpp
  ${_src}/cli/interrupt_win.h ${_src}/cli/interrupt_win.cpp)
target_link_libraries(tessaro_cli_interrupt PUBLIC tessaro_common)

# SQLite and libpq as the Windows stage builds them (static, in TESSARO_WIN_DEPS).
find_path(TESSARO_SQLITE_INCLUDE sqlite3.h REQUIRED)
find_library(TESSARO_SQLITE_LIB sqlite3 REQUIRED)
add_library(tessaro_sqlite3 INTERFACE)
target_include_directories(tessaro_sqlite3 INTERFACE ${TESSARO_SQLITE_INCLUDE})
target_link_libraries(tessaro_sqlite3 INTERFACE ${TESSARO_SQLITE_LIB})
find_path(TESSARO_PQ_INCLUDE libpq-fe.h REQUIRED)
find_library(TESSARO_PQ_LIB pq REQUIRED)
find_library(TESSARO_PGCOMMON_LIB pgcommon_shlib REQUIRED)
find_library(TESSARO_PGPORT_LIB pgport_shlib REQUIRED)
add_library(tessaro_pq INTERFACE)
target_include_directories(tessaro_pq INTERFACE ${TESSARO_PQ_INCLUDE})
target_link_libraries(tessaro_pq INTERFACE ${TESSARO_PQ_LIB} ${TESSARO_PGCOMMON_LIB} ${TESSARO_PGPORT_LIB}
  ws2_32 secur32 Threads::Threads)

# What of the records builds for Windows so far: the history's place and the
# server address rules.
add_library(tessaro_records STATIC ${_src}/records/history_path.cpp
  ${_src}/records/server_address.h ${_src}/records/server_address.cpp)
target_link_libraries(tessaro_records PUBLIC tessaro_core PRIVATE shell32 ole32 uuid)

# ---- What of update, records and the image needs no toolkit -----------------------
target_sources(tessaro_common PRIVATE ${_src}/common/utf8.cpp ${_src}/common/program_path.cpp)
target_sources(tessaro_core PRIVATE ${_src}/update/return_rules.cpp)
# The Bios image as resource BIOS of type BINARY, chosen and checked as on Linux.
include(${CMAKE_SOURCE_DIR}/cmake/EmbeddedImage.cmake)
add_library(tessaro_image_resource STATIC ${_src}/update/image_resource.h ${_src}/update/image_resource.cpp)
target_link_libraries(tessaro_image_resource PUBLIC tessaro_core)
tessaro_embed_image(tessaro_image_resource)
# Names of new records, from the system's random source.
add_library(tessaro_record_id STATIC ${_src}/records/record_id.h ${_src}/records/record_id.cpp)
target_link_libraries(tessaro_record_id PUBLIC tessaro_common PRIVATE bcrypt)
if(TESSARO_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  get_target_property(_embedded_image tessaro_image_resource TESSARO_IMAGE_FILE)
  add_executable(win_leaves_tests
    ${CMAKE_SOURCE_DIR}/tests/image/image_resource_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/records/record_id_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/update/return_rules_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/common/program_path_test.cpp)
  target_include_directories(win_leaves_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(win_leaves_tests PRIVATE
    TESSARO_TEST_EMBEDDED_IMAGE="${_embedded_image}"
    TESSARO_TEST_SAMPLE_IMAGE="${CMAKE_SOURCE_DIR}/firmware/tessaro-bios-sample.bin"
    TESSARO_TEST_PROGRAM_NAME="win_leaves_tests")
  target_link_libraries(win_leaves_tests PRIVATE tessaro_image_resource tessaro_record_id
    GTest::gtest GTest::gtest_main)
  gtest_discover_tests(win_leaves_tests DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8")
endif()
# ---- end of update, records and the image ------------------------------------------

# The debug log, developer packaging and the Win32 debug window.
add_library(tessaro_diag_win STATIC
  ${_src}/diag/log_format.cpp ${_src}/diag/log_line_store.cpp ${_src}/diag/ide_window_finder.cpp
  ${_src}/diag/dev_packaging.cpp ${_src}/diag/debug_window_win.cpp)
target_link_libraries(tessaro_diag_win PUBLIC tessaro_common comctl32 gdi32 user32)

# The main window's Win32 body.
add_subdirectory(${_src}/app/win32 ${CMAKE_BINARY_DIR}/app/win32)

if(TESSARO_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/windows ${CMAKE_BINARY_DIR}/tests/windows)
endif()

# The zip; the command line joins its programs once it builds for Windows.
set(TESSARO_WIN_PROGRAMS "")
include(${CMAKE_SOURCE_DIR}/packaging/windows/windows_zip.cmake)
