# Code-page conversions: UTF-8 by hand, the legacy pages over glibc iconv.
target_sources(kzhttp_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/win_codepage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codepage_utf8.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codepage_iconv.cpp
)
