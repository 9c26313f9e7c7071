if(TARGET zoPersistStore)
  add_executable(store_example store_example.cc)
  target_compile_options(store_example PRIVATE ${NORV_WARNINGS})
  target_link_libraries(store_example PRIVATE zoPersistStore)
endif()

