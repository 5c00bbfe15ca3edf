# sources of this part of the platform layer
target_sources(kzhttp_objects PRIVATE
)
