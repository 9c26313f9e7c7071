# Runs the store example (EXAMPLE) to make a store in WORK_DIR, then `zo-store verify --all`
# (ZO_STORE) on it. The program has none of the example's classes: it must read and check every
# object by the field schemas the store keeps, and so count nothing as unread.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(store ${WORK_DIR}/customers.lss)
execute_process(COMMAND ${EXAMPLE} ${store}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "store_example failed (${status}):\n${out}${err}")
endif()
execute_process(COMMAND ${ZO_STORE} verify --all ${store}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "zo-store verify --all exited with ${status}:\n${err}")
endif()
if(out MATCHES "problem:|were not read|not reported as leaked|not checked")
  message(FATAL_ERROR "zo-store did not read every object of the example's store")
endif()
# The list and its three customers, all reached from the root.
if(NOT out MATCHES "verified 4 objects in 1 PSpaces and all [0-9]+ elements: 0 problems")
  message(FATAL_ERROR "unexpected summary")
endif()
execute_process(COMMAND ${ZO_STORE} dump ${store} 1,4 OUTPUT_VARIABLE dump)
message("${dump}")
file(REMOVE_RECURSE ${WORK_DIR})
