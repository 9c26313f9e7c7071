# Permanent deletion: the deletion queue of each PSpace.
list(APPEND ZOPS_SOURCES
  src/deletion/deletion_queue.cc)
