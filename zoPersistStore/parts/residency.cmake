# Residency and binding: the resident object table and persistent references.
list(APPEND ZOPS_SOURCES
  src/residency/prefbase.cc
  src/residency/resident_object_map.cc
  src/residency/rot.cc)
list(APPEND ZOPS_TESTS
  tests/residency/residency_test.cc
  tests/residency/resident_object_map_test.cc)
list(APPEND ZOPS_LONG_TESTS
  tests/residency/eviction_long_test.cc)
