if(TARGET zoPersistStore)
  add_executable(store_example store_example.cc)
  target_compile_options(store_example PRIVATE ${NORV_WARNINGS})
  target_link_libraries(store_example PRIVATE zoPersistStore)
endif()

# The example's declared form through a real store (reference fields, changes, deletion).
if(TARGET zoPersistStore)
  norv_add_test(NAME declared_fields_store_test DEPS zoPersistStore
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/declared_fields_store_test.cc
    INCLUDES ${PROJECT_SOURCE_DIR}/zoPersistStore/tests)
endif()
