# Permanent deletion of a dropped sub-tree: objects deleted per second by the writer's batches,
# resident and cold, with the write of the same objects as a reference.
norv_add_bench(NAME zoPersistStore_deletion_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zoPersistStore_deletion_bench.cc DEPS zoPersistStore
  INCLUDES ${PROJECT_SOURCE_DIR}/zoPersistStore/src)
