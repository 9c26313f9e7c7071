# Persistent spaces: PSpace, the PSpace directory and the named roots.
list(APPEND ZOPS_SOURCES
  src/pspace/pspace.cc
  src/pspace/pspace_map.cc
  src/pspace/pspace_roots.cc)
list(APPEND ZOPS_TESTS
  tests/pspace/pspace_test.cc)
