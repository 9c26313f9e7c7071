# Persisting and reading back chains of small objects through the whole store, with SQLite and
# LMDB doing the same in one run (each built in only where it is found).
norv_add_bench(NAME zoPersistStore_persist_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zoPersistStore_persist_bench.cc DEPS zoPersistStore)
norv_bench_use_peer(zoPersistStore_persist_bench SQLITE ZOPS_PERSIST_BENCH_HAVE_SQLITE)
norv_bench_use_peer(zoPersistStore_persist_bench LMDB ZOPS_PERSIST_BENCH_HAVE_LMDB)
