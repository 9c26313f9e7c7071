# Binding of persistent objects: resident hits, loads from the store file, and LMDB holding the
# same records (built in only where its library and header are found).
norv_add_bench(NAME zoPersistStore_bind_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zoPersistStore_bind_bench.cc DEPS zoPersistStore)
if(TARGET zoPersistStore_bind_bench)
  find_library(ZOPS_BIND_BENCH_LMDB_LIB lmdb)
  find_path(ZOPS_BIND_BENCH_LMDB_INC lmdb.h)
  if(ZOPS_BIND_BENCH_LMDB_LIB AND ZOPS_BIND_BENCH_LMDB_INC)
    target_compile_definitions(zoPersistStore_bind_bench PRIVATE ZOPS_BIND_BENCH_HAVE_LMDB=1)
    target_include_directories(zoPersistStore_bind_bench SYSTEM PRIVATE
      ${ZOPS_BIND_BENCH_LMDB_INC})
    target_link_libraries(zoPersistStore_bind_bench PRIVATE ${ZOPS_BIND_BENCH_LMDB_LIB})
  endif()
endif()
