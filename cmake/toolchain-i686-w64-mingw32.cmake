# Cross-compiling the 32-bit Windows DLL with Debian's mingw-w64
# (g++-mingw-w64-i686):  cmake -S . -B build-win32 -G Ninja
#   -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(ZEM_MINGW_PREFIX i686-w64-mingw32)
# The compiler's thread model: win32 (the default) for the DLL, which needs
# no std::thread or std::mutex; posix for the GoogleTest programs, which do
# (-DZEM_MINGW_THREADS=posix; the runtime is linked statically either way).
set(ZEM_MINGW_THREADS win32 CACHE STRING "thread model of the mingw-w64 compiler: win32 or posix")
find_program(CMAKE_C_COMPILER NAMES ${ZEM_MINGW_PREFIX}-gcc-${ZEM_MINGW_THREADS} REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ZEM_MINGW_PREFIX}-g++-${ZEM_MINGW_THREADS} REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ZEM_MINGW_PREFIX}-windres)
find_program(ZEM_DLLTOOL NAMES ${ZEM_MINGW_PREFIX}-dlltool REQUIRED)
find_program(ZEM_OBJDUMP NAMES ${ZEM_MINGW_PREFIX}-objdump REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${ZEM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# test programs run under Wine when it is there
find_program(ZEM_WINE NAMES wine)
if(ZEM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEM_WINE})
endif()
