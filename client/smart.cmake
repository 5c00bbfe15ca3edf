# KZSmartHttp and KZHttpResponse
target_sources(kzhttp_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/smart_http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smart_http_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smart_http_download.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/header_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/object_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/raw_response.cpp
)
