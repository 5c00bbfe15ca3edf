# sources of the streamed and asynchronous exchanges
target_sources(kzhttp_objects PRIVATE
)
