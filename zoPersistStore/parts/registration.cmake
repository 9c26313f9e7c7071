# Reflection registration of the library's items ("Norv/zoPersistStore").
list(APPEND ZOPS_SOURCES
  src/registration/register_project_zopersiststore.cc)
list(APPEND ZOPS_TESTS
  tests/registration/registration_test.cc)
