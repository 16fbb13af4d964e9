# Cross build of the Windows programs with Debian's mingw-w64 (the "posix"
# thread model, which gives std::thread and std::mutex):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NORVD_MINGW_PREFIX x86_64-w64-mingw32)
find_program(CMAKE_CXX_COMPILER NAMES ${NORVD_MINGW_PREFIX}-g++-posix ${NORVD_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${NORVD_MINGW_PREFIX}-gcc-posix ${NORVD_MINGW_PREFIX}-gcc)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
