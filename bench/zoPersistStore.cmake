# Binding of persistent objects: resident hits, loads from the store file, and LMDB holding the
# same records (built in only where it is found).
norv_add_bench(NAME zoPersistStore_bind_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zoPersistStore_bind_bench.cc DEPS zoPersistStore
  INCLUDES ${PROJECT_SOURCE_DIR}/zoPersistStore/src)
norv_bench_use_peer(zoPersistStore_bind_bench LMDB ZOPS_BIND_BENCH_HAVE_LMDB)
