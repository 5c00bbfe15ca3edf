# Cross-build for 32-bit Windows with Debian's mingw-w64 (g++-mingw-w64-i686).
#
#   cmake -S . -B build-win --toolchain cmake/mingw-w64-i686.cmake
#
# The -posix compilers are the ones with std::thread and std::mutex (the
# -win32 thread model has neither in GCC 12). Executables built here run
# under Wine through scripts/wine-run.sh, which ctest and test discovery use.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KZHTTP_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KZHTTP_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KZHTTP_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KZHTTP_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KZHTTP_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

get_filename_component(_kzhttp_source_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_kzhttp_source_root}/scripts/wine-run.sh")
