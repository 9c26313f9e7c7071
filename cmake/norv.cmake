# Helpers that declare every target of the repository the same way.

set(NORV_WARNINGS -Wall -Wextra -Werror)

# norv_add_library(NAME <name> SOURCES <src...> [DEPS <targets...>])
# A shared library with public headers in include/ and private ones in src/.
function(norv_add_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${A_NAME} SHARED ${A_SOURCES})
  target_include_directories(${A_NAME}
    PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  # Calls between a library's own functions are not preempted by another definition loaded
  # first (nothing here is meant to be interposed), so the compiler calls them directly and may
  # inline them: a bind by OID is one call into the library, not a chain of PLT calls.
  target_compile_options(${A_NAME} PRIVATE ${NORV_WARNINGS} -fno-semantic-interposition)
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} Threads::Threads PRIVATE ${A_PRIVATE_DEPS})
  # Installed with its public headers into the package that find_package(zoPersistStore) finds;
  # an installed library finds the others next to it.
  set_target_properties(${A_NAME} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${A_NAME} EXPORT zoPersistStoreTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endfunction()

# norv_add_test(NAME <name> SOURCES <src...> [DEPS <targets...>] [LABELS <labels...>]
#               [INCLUDES <dirs...>])
# One GoogleTest binary; each test case becomes one CTest test labelled `unit`, or with the
# one label given (`long` for stress runs that the default test preset leaves out).
function(norv_add_test)
  if(NOT NORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;LABELS;INCLUDES" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${A_INCLUDES})
  target_compile_options(${A_NAME} PRIVATE ${NORV_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The discovery script flattens list values, so a binary carries exactly one label.
  set(label unit)
  if(A_LABELS)
    list(LENGTH A_LABELS n)
    if(n GREATER 1)
      message(FATAL_ERROR "norv_add_test(${A_NAME}): give at most one label")
    endif()
    set(label ${A_LABELS})
  endif()
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 120 PROPERTIES LABELS ${label})
endfunction()

# norv_add_bench(NAME <name> SOURCES <src...> [DEPS <targets...>] [INCLUDES <dirs...>])
# INCLUDES: further include directories, e.g. a library's src/ for a benchmark that measures
# one of its internal parts.
function(norv_add_bench)
  if(NOT NORV_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;INCLUDES" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE ${NORV_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark)
  if(A_INCLUDES)
    target_include_directories(${A_NAME} PRIVATE ${A_INCLUDES})
  endif()
endfunction()
