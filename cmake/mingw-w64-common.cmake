# What both Windows toolchain files share, given NORVD_MINGW_PREFIX (the
# target triplet) and the compilers: the target's own headers and
# libraries, and static linking.
set(CMAKE_SYSTEM_NAME Windows)
find_program(CMAKE_RC_COMPILER NAMES ${NORVD_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${NORVD_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs must run with no DLL beside them: only system DLLs imported.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
