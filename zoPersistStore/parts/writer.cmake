# Dirty tracking and writing: object flags, dirty object sets, the PSpace lists, transaction
# groups and the writer.
list(APPEND ZOPS_SOURCES
  src/writer/dos_writer.cc
  src/writer/object_flags.cc
  src/writer/persist_operation_callbacks.cc
  src/writer/pspace_dos.cc
  src/writer/pspace_txn_group_mgr.cc
  src/writer/writer_registry.cc)
list(APPEND ZOPS_TESTS
  tests/writer/callbacks_test.cc
  tests/writer/group_crash_test.cc
  tests/writer/no_lost_updates_test.cc
  tests/writer/writer_concurrency_test.cc
  tests/writer/writer_test.cc)
list(APPEND ZOPS_KILL_TESTS tests/writer/group_kill_test.cc)
# The crash test runs the store file on the fault-injecting disk of the store file's tests.
list(APPEND ZOPS_TEST_INCLUDES ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/zoLss/src)
