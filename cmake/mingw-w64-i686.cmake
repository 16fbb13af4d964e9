# Cross build of the 32-bit Windows programs, for Windows 98 and later, with
# Debian's mingw-w64 in the "win32" thread model (g++-mingw-w64-i686-win32).
# That model needs no thread library of its own: the posix one links
# winpthreads, whose start-up imports functions Windows 98 does not have.
# The program's own threads and locks come from the platform layer.
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)

set(NORVD_MINGW_PREFIX i686-w64-mingw32)
find_program(CMAKE_CXX_COMPILER NAMES ${NORVD_MINGW_PREFIX}-g++-win32 REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${NORVD_MINGW_PREFIX}-gcc-win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# The processors Windows 98 ran on: no SSE assumed.
set(CMAKE_CXX_FLAGS_INIT "-march=i686 -mtune=generic")
# Tells CMakeLists.txt to link the run-time shims for the Windows 9x family
# (src/platform/win32_compat9x.cpp). What Windows 98 lacks beyond them is
# looked up at run time by the Win32 backend itself.
set(NORVD_WIN9X ON)
