# Win32 kernel calls, the C runtime's logger calls, files, the shell and the memory hint.
target_sources(kzhttp_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/win_kernel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win_errno.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win_crt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_hint.cpp
)
