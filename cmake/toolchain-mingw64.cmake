# Cross-building for 64-bit Windows with Debian's MinGW-w64 (the posix thread model,
# for std::thread and std::mutex), running test programs under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_tessaro_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_tessaro_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_tessaro_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_tessaro_triple}-windres)

# Headers and libraries come from the MinGW tree and the prefix of the Windows
# dependencies, programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${_tessaro_triple} ${TESSARO_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A plain Windows has none of the compiler's run-time DLLs: link them in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# CTest and gtest_discover_tests run each program through Wine, in a prefix of the build's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run.sh)
