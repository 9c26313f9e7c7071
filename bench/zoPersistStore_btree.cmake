# The B+ tree against std::map, LMDB and RocksDB on integer keys (each peer built in only where
# its library and header are found).
norv_add_bench(NAME zoPersistStore_btree_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zoPersistStore_btree_bench.cc DEPS zoPersistStore)
if(TARGET zoPersistStore_btree_bench)
  find_library(ZOPS_BTREE_BENCH_LMDB_LIB lmdb)
  find_path(ZOPS_BTREE_BENCH_LMDB_INC lmdb.h)
  if(ZOPS_BTREE_BENCH_LMDB_LIB AND ZOPS_BTREE_BENCH_LMDB_INC)
    target_compile_definitions(zoPersistStore_btree_bench PRIVATE ZOPS_BTREE_BENCH_HAVE_LMDB=1)
    target_include_directories(zoPersistStore_btree_bench SYSTEM PRIVATE
      ${ZOPS_BTREE_BENCH_LMDB_INC})
    target_link_libraries(zoPersistStore_btree_bench PRIVATE ${ZOPS_BTREE_BENCH_LMDB_LIB})
  endif()
  find_library(ZOPS_BTREE_BENCH_ROCKSDB_LIB rocksdb)
  find_path(ZOPS_BTREE_BENCH_ROCKSDB_INC rocksdb/db.h)
  if(ZOPS_BTREE_BENCH_ROCKSDB_LIB AND ZOPS_BTREE_BENCH_ROCKSDB_INC)
    target_compile_definitions(zoPersistStore_btree_bench PRIVATE
      ZOPS_BTREE_BENCH_HAVE_ROCKSDB=1)
    target_include_directories(zoPersistStore_btree_bench SYSTEM PRIVATE
      ${ZOPS_BTREE_BENCH_ROCKSDB_INC})
    target_link_libraries(zoPersistStore_btree_bench PRIVATE ${ZOPS_BTREE_BENCH_ROCKSDB_LIB})
  endif()
endif()
