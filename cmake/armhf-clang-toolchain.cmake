# The ARM target built by clang instead of GCC (the same headers, libraries
# and cross binutils): clang's -Wshorten-64-to-32 finds 64-bit sizes and
# offsets cut to 32 bits, which on this 32-bit target are real faults.
include(${CMAKE_CURRENT_LIST_DIR}/armhf-toolchain.cmake)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${UPDATER_TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${UPDATER_TRIPLET})
# GCC's option for its own ABI notes; clang has no such warning.
set(CMAKE_CXX_FLAGS_INIT "")
