# Object identity: OIDs and their stored encoding, OID spaces and the streams between stores.
list(APPEND ZOPS_SOURCES
  src/identity/goid.cc
  src/identity/oid_high_conversion_map.cc
  src/identity/oid_high_reader.cc
  src/identity/oid_high_writer.cc
  src/identity/oid_serialisation.cc
  src/identity/oid_space_map.cc)
list(APPEND ZOPS_TESTS
  tests/identity/oid_space_test.cc
  tests/identity/oid_test.cc)
