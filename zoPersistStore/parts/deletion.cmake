# Permanent deletion: the deletion queue of each PSpace, its batches and their walk.
list(APPEND ZOPS_SOURCES
  src/deletion/deletion_queue.cc
  src/deletion/live_object_set.cc
  src/deletion/object_deleter_pref_visitor.cc)
list(APPEND ZOPS_TESTS
  tests/deletion/deletion_test.cc
  tests/deletion/sharing_test.cc)
list(APPEND ZOPS_LONG_TESTS
  tests/deletion/deletion_long_test.cc)
