# Persisting and reading back chains of small objects through the whole store, with SQLite and
# LMDB doing the same in one run (each built in only where its library and header are found).
norv_add_bench(NAME zoPersistStore_persist_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zoPersistStore_persist_bench.cc DEPS zoPersistStore)
if(TARGET zoPersistStore_persist_bench)
  find_library(ZOPS_PERSIST_BENCH_SQLITE_LIB sqlite3)
  find_path(ZOPS_PERSIST_BENCH_SQLITE_INC sqlite3.h)
  if(ZOPS_PERSIST_BENCH_SQLITE_LIB AND ZOPS_PERSIST_BENCH_SQLITE_INC)
    target_compile_definitions(zoPersistStore_persist_bench PRIVATE
      ZOPS_PERSIST_BENCH_HAVE_SQLITE=1)
    target_include_directories(zoPersistStore_persist_bench SYSTEM PRIVATE
      ${ZOPS_PERSIST_BENCH_SQLITE_INC})
    target_link_libraries(zoPersistStore_persist_bench PRIVATE ${ZOPS_PERSIST_BENCH_SQLITE_LIB})
  endif()
  find_library(ZOPS_PERSIST_BENCH_LMDB_LIB lmdb)
  find_path(ZOPS_PERSIST_BENCH_LMDB_INC lmdb.h)
  if(ZOPS_PERSIST_BENCH_LMDB_LIB AND ZOPS_PERSIST_BENCH_LMDB_INC)
    target_compile_definitions(zoPersistStore_persist_bench PRIVATE ZOPS_PERSIST_BENCH_HAVE_LMDB=1)
    target_include_directories(zoPersistStore_persist_bench SYSTEM PRIVATE
      ${ZOPS_PERSIST_BENCH_LMDB_INC})
    target_link_libraries(zoPersistStore_persist_bench PRIVATE ${ZOPS_PERSIST_BENCH_LMDB_LIB})
  endif()
endif()
