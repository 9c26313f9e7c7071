# Residency and binding: the resident object table and persistent references.
list(APPEND ZOPS_SOURCES
  src/residency/async_job_queue.cc
  src/residency/dg_indep_node_for_async_pref.cc
  src/residency/async_bind.cc
  src/residency/prefbase.cc
  src/residency/prefbase_type_ops.cc
  src/residency/resident_object_map.cc
  src/residency/rot.cc)
list(APPEND ZOPS_TESTS
  tests/residency/async_bind_test.cc
  tests/residency/residency_test.cc
  tests/residency/resident_object_map_test.cc)
list(APPEND ZOPS_LONG_TESTS
  tests/residency/async_bind_long_test.cc
  tests/residency/eviction_long_test.cc)
