# mingw-w64.cmake: cross-builds veltra1.exe and veltra2.exe for 64-bit
# Windows with Debian's mingw-w64 (the thread-capable "posix" variant of
# the compiler; the plain name is the variant without threads).
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# Tests built here run under Wine when it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELTRA_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELTRA_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELTRA_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VELTRA_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${VELTRA_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(VELTRA_WINE NAMES wine wine64)
if(VELTRA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELTRA_WINE})
endif()
