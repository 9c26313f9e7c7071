add_executable(zoObject_example zoObject_example.cc)
target_compile_options(zoObject_example PRIVATE ${NORV_WARNINGS})
target_link_libraries(zoObject_example PRIVATE zoObject)
