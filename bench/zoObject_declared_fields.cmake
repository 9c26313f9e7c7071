# Declared fields against hand-written Serialise/Deserialise of the same class, in one run.
# Links the store for its persistent reference type (the field kind most classes have).
if(TARGET zoPersistStore)
  norv_add_bench(NAME zoObject_declared_fields_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/zoObject_declared_fields_bench.cc DEPS zoPersistStore)
endif()
