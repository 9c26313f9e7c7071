# Persistent containers: the paged deque and paged stack, and the stored form of a deque of OIDs.
list(APPEND ZOPS_SOURCES
  src/containers/xdeque_io.cc)
list(APPEND ZOPS_TESTS
  tests/containers/xdeque_test.cc
  tests/containers/paged_stack_test.cc)
