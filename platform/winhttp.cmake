# WinHTTP over libcurl (see platform/README.md).
target_sources(kzhttp_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/winhttp_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winhttp_async.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winhttp_callback_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winhttp_curl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winhttp_errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winhttp_handles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winhttp_headers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winhttp_multi_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winhttp_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winhttp_sockets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winhttp_sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winhttp_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winhttp_url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winhttp_wire.cpp
)
