# Windows: the library calls the system's WinHTTP, kernel32, shlwapi and
# shell32 directly. The headers in platform/windows/platform/ take the place of
# the emulation's headers of the same names ("platform/winhttp.h" ...), so this
# directory comes first on the include path; nothing of the emulation is built.
set(KZHTTP_PLATFORM_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL
    "Directory whose platform/ headers replace the emulation's on Windows")
# Windows 7 and later; no min/max macros; <windows.h> without the old winsock.
set(KZHTTP_PLATFORM_DEFINITIONS _WIN32_WINNT=0x0601 NOMINMAX WIN32_LEAN_AND_MEAN CACHE INTERNAL
    "Definitions of the library's own Windows build")
target_include_directories(kzhttp_objects BEFORE PRIVATE ${KZHTTP_PLATFORM_INCLUDE_DIR})
target_compile_definitions(kzhttp_objects PRIVATE ${KZHTTP_PLATFORM_DEFINITIONS})
