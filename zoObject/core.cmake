# Sources of the runtime core (append paths relative to zoObject/).
list(APPEND ZOOBJECT_SOURCES
  src/cspace.cc
  src/cspace_lock.cc
  src/collector.cc
  src/object_table.cc
  src/space_registry.cc
  src/dg_node.cc
  src/object_allocator.cc
  src/object_mixin.cc
  src/operation_callbacks.cc)
list(APPEND ZOOBJECT_TESTS
  tests/collector_test.cc
  tests/cspace_lock_test.cc
  tests/dg_node_test.cc
  tests/eviction_test.cc
  tests/mutation_test.cc
  tests/object_allocator_test.cc
  tests/object_mixin_test.cc)

# The long-running stress binary (CTest label `long`), apart from the shared test binary.
norv_add_test(NAME zoObject_stress_tests LABELS long DEPS zoObject
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/cspace_stress_test.cc
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
