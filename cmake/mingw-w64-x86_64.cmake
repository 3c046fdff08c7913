# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread model, which
# std::thread and std::mutex need), run under Wine for the tests:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(tolvane_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${tolvane_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${tolvane_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${tolvane_mingw}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${tolvane_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A Windows program installs flat: the exes and the settings file side by side in one folder.
set(CMAKE_INSTALL_BINDIR "." CACHE PATH "Where the exes go")

# One self-contained exe: no libgcc, libstdc++ or winpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Debian ships the 64-bit loader only here; there is no wine64 on PATH.
if(EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
else()
  find_program(tolvane_wine NAMES wine64 wine)
  if(tolvane_wine)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${tolvane_wine})
  endif()
endif()
