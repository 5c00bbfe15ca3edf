# KZSmartHttp and KZHttpResponse
target_sources(kzhttp_objects PRIVATE
)
