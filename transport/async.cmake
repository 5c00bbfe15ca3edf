# sources of the streamed and asynchronous exchanges
target_sources(kzhttp_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/http_client_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_client_async.cpp
)
