# KZDownloadHttp
target_sources(kzhttp_objects PRIVATE
)
