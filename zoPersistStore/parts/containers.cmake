# Persistent containers: the paged deque and paged stack, the stored form of a deque of OIDs, and
# the B+ tree with its nodes.
list(APPEND ZOPS_SOURCES
  src/containers/btree.cc
  src/containers/btree_copy.cc
  src/containers/btree_entry_ops.cc
  src/containers/btree_erase.cc
  src/containers/btree_internal_node.cc
  src/containers/btree_leaf_node.cc
  src/containers/btree_node_entries.cc
  src/containers/btree_type_info.cc
  src/containers/xdeque_io.cc)
list(APPEND ZOPS_TESTS
  tests/containers/btree_test.cc
  tests/containers/documented_api_test.cc
  tests/containers/xdeque_test.cc
  tests/containers/paged_stack_test.cc)
list(APPEND ZOPS_LONG_TESTS
  tests/containers/btree_long_test.cc)
