# The B+ tree against std::map, LMDB and RocksDB on integer keys (each peer built in only where
# it is found).
norv_add_bench(NAME zoPersistStore_btree_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zoPersistStore_btree_bench.cc DEPS zoPersistStore)
norv_bench_use_peer(zoPersistStore_btree_bench LMDB ZOPS_BTREE_BENCH_HAVE_LMDB)
norv_bench_use_peer(zoPersistStore_btree_bench ROCKSDB ZOPS_BTREE_BENCH_HAVE_ROCKSDB)
