# A writer's flushed writes while other threads bind objects of the same store.
norv_add_bench(NAME zoPersistStore_write_under_binds_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zoPersistStore_write_under_binds_bench.cc DEPS zoPersistStore)
