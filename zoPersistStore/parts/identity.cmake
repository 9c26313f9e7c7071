# Object identity: OIDs and their stored encoding.
list(APPEND ZOPS_SOURCES
  src/identity/oid_serialisation.cc)
list(APPEND ZOPS_TESTS
  tests/identity/oid_test.cc)
