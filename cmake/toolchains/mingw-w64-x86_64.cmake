# Cross-compiling for Windows x86-64 with MinGW-w64's posix-threads compiler (the -win32
# variant has no std::thread). Third-party libraries come from the sysroot that
# scripts/build-windows-deps fills; header-only ones (Boost, {fmt}, nlohmann/json) come from
# the build machine's Debian packages through a directory that holds only them, so that no
# Linux system header can leak into the Windows build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NORVAN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NORVAN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NORVAN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NORVAN_MINGW_TRIPLE}-windres)

if(DEFINED ENV{NORVAN_WINDOWS_SYSROOT})
  set(NORVAN_WINDOWS_SYSROOT $ENV{NORVAN_WINDOWS_SYSROOT})
else()
  set(NORVAN_WINDOWS_SYSROOT /var/cache/norvan/mingw64)
endif()

set(CMAKE_FIND_ROOT_PATH ${NORVAN_WINDOWS_SYSROOT} /usr/${NORVAN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only into the sysroot.
set(ENV{PKG_CONFIG_LIBDIR} ${NORVAN_WINDOWS_SYSROOT}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained executable: no MinGW runtime DLLs to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run through Wine's 64-bit loader.
find_program(NORVAN_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT NORVAN_WINE64)
  find_program(NORVAN_WINE64 NAMES wine64 wine)
endif()
if(NORVAN_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NORVAN_WINE64})
endif()
