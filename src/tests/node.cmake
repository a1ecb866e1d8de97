# Tests of the Node.js runtime and the local web server launch.
# A binary stand-in for Node.js whose answers come from files beside it.
add_executable(fake_node ${PROJECT_SOURCE_DIR}/tests/fixtures/fake-node/fake_node.c)

set(NODE_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/node)
set(NODE_TEST_SUPPORT ${NODE_TEST_DIR}/support.cpp ${CMAKE_CURRENT_SOURCE_DIR}/unit/capture.cpp)
foreach(name runtime launch download port preflight process start)
  if(EXISTS ${NODE_TEST_DIR}/${name}_test.cpp)
    tovrane_add_test(node_${name} SOURCES ${NODE_TEST_DIR}/${name}_test.cpp ${NODE_TEST_SUPPORT}
      LIBS tovrane_core cpp-httplib LABELS unit)
    target_compile_definitions(node_${name} PRIVATE FAKE_NODE_PATH="$<TARGET_FILE:fake_node>")
    add_dependencies(node_${name} fake_node)
  endif()
endforeach()
if(EXISTS ${NODE_TEST_DIR}/e2e_launch_test.cpp)
  tovrane_add_test(node_e2e_launch SOURCES ${NODE_TEST_DIR}/e2e_launch_test.cpp ${NODE_TEST_SUPPORT}
    LIBS tovrane_core cpp-httplib LABELS e2e OWN_NETWORK)
  target_compile_definitions(node_e2e_launch PRIVATE FAKE_NODE_PATH="$<TARGET_FILE:fake_node>")
  add_dependencies(node_e2e_launch fake_node)
endif()
