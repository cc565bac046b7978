# Cross-builds the Windows tool on Debian with mingw-w64 (the posix thread model, for
# std::thread and std::mutex) and runs what it built under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OTAFLASH_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OTAFLASH_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OTAFLASH_MINGW_TRIPLE}-g++-posix)
set(CMAKE_ASM_COMPILER ${OTAFLASH_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_RC_COMPILER ${OTAFLASH_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${OTAFLASH_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The .exe must run on a bare Windows machine: libstdc++, libgcc and winpthread go
# inside it, so it imports system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Debian's wine64 loader, used directly: the wine wrapper looks for a 32-bit Wine first.
find_program(OTAFLASH_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(OTAFLASH_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${OTAFLASH_WINE64})
endif()

