# KZDownloadHttp
target_sources(kzhttp_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/download_http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/download_http_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/download_http_events.cpp
)
