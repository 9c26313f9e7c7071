# The stress harness: application threads over several PSpaces running random operations
# against a model of what their store transactions wrote (tests/stress/stress_main.cc tells
# what it does and checks). A program of its own; its CTest entries:
#   zoPersistStore_stress            about 60 s (20 s under ThreadSanitizer), seed from the clock
#   zoPersistStore_stress_kill       a few SIGKILLs of a stressing child, checked after each
#   zoPersistStore_stress_long       30 minutes (label long)
#   zoPersistStore_stress_kill_long  500 SIGKILLs (label long)
# Each prints its seed first; `zoPersistStore_stress --seed=N` with the printed options repeats
# the run's random choices.
if(NORV_BUILD_TESTS)
  add_executable(zoPersistStore_stress
    tests/stress/stress_harness.cc
    tests/stress/stress_lss_faults.cc
    tests/stress/stress_main.cc
    tests/stress/stress_model.cc
    tests/stress/stress_objects.cc
    tests/stress/stress_watchdog.cc)
  target_include_directories(zoPersistStore_stress PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
    ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(zoPersistStore_stress PRIVATE ${NORV_WARNINGS})
  target_link_libraries(zoPersistStore_stress PRIVATE zoPersistStore)

  add_test(NAME zoPersistStore_stress COMMAND zoPersistStore_stress)
  add_test(NAME zoPersistStore_stress_kill COMMAND zoPersistStore_stress --kills=8)
  add_test(NAME zoPersistStore_stress_long COMMAND zoPersistStore_stress --seconds=1800)
  add_test(NAME zoPersistStore_stress_kill_long COMMAND zoPersistStore_stress --kills=500)
  set_tests_properties(zoPersistStore_stress zoPersistStore_stress_kill PROPERTIES
    LABELS stress TIMEOUT 600)
  set_tests_properties(zoPersistStore_stress_long PROPERTIES LABELS long TIMEOUT 2400)
  set_tests_properties(zoPersistStore_stress_kill_long PROPERTIES LABELS long TIMEOUT 3600)
endif()
# Focused reproductions of what the harness found.
norv_add_test(NAME zoPersistStore_stress_faults DEPS zoPersistStore LABELS stress
  SOURCES tests/stress/stress_faults_test.cc tests/stress/stress_lss_faults.cc
    tests/stress/stress_watchdog.cc
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src)
