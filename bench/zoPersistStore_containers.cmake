norv_add_bench(NAME zoPersistStore_containers_bench SOURCES zoPersistStore_containers_bench.cc
  DEPS zoPersistStore
  INCLUDES ${PROJECT_SOURCE_DIR}/zoPersistStore/src)
