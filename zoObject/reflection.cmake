# Sources of reflection, type descriptions and TypeOps (append paths relative to zoObject/).
list(APPEND ZOOBJECT_SOURCES
  src/declared_fields.cc
  src/record_schema.cc
  src/reflected_class.cc
  src/reflection_byte_code.cc
  src/reflection_registry.cc
  src/type_ops.cc
  src/print_instance.cc
  src/register_project_zoobject.cc)
list(APPEND ZOOBJECT_TESTS
  tests/declared_fields_test.cc
  tests/reflection_registry_test.cc
  tests/type_ops_test.cc
  tests/reflection_byte_code_test.cc
  tests/reflection_print_test.cc)
