# zoLss against LMDB, RocksDB, LevelDB and SQLite on the same workloads, each peer built in only
# where it is found (bench/CMakeLists.txt).
norv_add_bench(NAME zoLss_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/zoLss_bench.cc DEPS zoLss)
norv_bench_use_peer(zoLss_bench LMDB ZOLSS_BENCH_HAVE_LMDB)
norv_bench_use_peer(zoLss_bench ROCKSDB ZOLSS_BENCH_HAVE_ROCKSDB)
norv_bench_use_peer(zoLss_bench LEVELDB ZOLSS_BENCH_HAVE_LEVELDB)
norv_bench_use_peer(zoLss_bench SQLITE ZOLSS_BENCH_HAVE_SQLITE3)
