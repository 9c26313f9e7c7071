# Many small objects over several PSpaces under a memory budget: persist, reopen and walk,
# change, drop and delete; the memory a resident object costs.
norv_add_bench(NAME zoPersistStore_scale_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zoPersistStore_scale_bench.cc DEPS zoPersistStore
  INCLUDES ${PROJECT_SOURCE_DIR}/zoPersistStore/src)
