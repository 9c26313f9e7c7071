# Store core: the store frame, root store record, class-id and type-ops maps, thread context.
list(APPEND ZOPS_SOURCES
  src/store/cid_map.cc
  src/store/deep_copy.cc
  src/store/object_records.cc
  src/store/persist_store.cc
  src/store/persist_store_txn.cc
  src/store/root_persist_store_object.cc
  src/store/store_exceptions.cc
  src/store/thread_context.cc
  src/store/thread_context_store.cc
  src/store/type_info.cc
  src/store/type_ops_map.cc)
list(APPEND ZOPS_TESTS
  tests/store/deep_copy_test.cc
  tests/store/declared_fields_store_test.cc
  tests/store/damaged_records_test.cc
  tests/store/object_records_test.cc
  tests/store/record_format_test.cc
  tests/store/store_core_test.cc)
