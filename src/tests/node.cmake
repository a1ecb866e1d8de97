# Tests of the Node.js runtime and the local web server launch. The modules are built on their
# own (with the start-up modules and the window shell), so they do not wait for the rest of the
# desktop library.
set(TOVRANE_NODE_MODULES
  process port_cleanup node/text node/manifest node/runtime node/status node/download
  node/db_upgrade node/credentials node/process_slot node/launch)
set(TOVRANE_NODE_SOURCES)
foreach(module ${TOVRANE_NODE_MODULES})
  list(APPEND TOVRANE_NODE_SOURCES ${PROJECT_SOURCE_DIR}/src/${module}.cpp)
endforeach()
add_library(tovrane_node_modules STATIC ${TOVRANE_NODE_SOURCES})
target_include_directories(tovrane_node_modules PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(tovrane_node_modules PUBLIC
  TOVRANE_VERSION="${PROJECT_VERSION}" TOVRANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" SPDLOG_FMT_EXTERNAL=1)
target_link_libraries(tovrane_node_modules PUBLIC
  tovrane_startup_modules tovrane_shell PkgConfig::CURL PkgConfig::OPENSSL PkgConfig::FMT
  PkgConfig::SPDLOG nlohmann_json::nlohmann_json Threads::Threads)
target_link_libraries(tovrane_node_modules PUBLIC cpp-httplib)

# A binary stand-in for Node.js whose answers come from files beside it.
add_executable(fake_node ${PROJECT_SOURCE_DIR}/tests/fixtures/fake-node/fake_node.c)

set(NODE_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/node)
set(NODE_TEST_SUPPORT ${NODE_TEST_DIR}/support.cpp ${CMAKE_CURRENT_SOURCE_DIR}/unit/capture.cpp)
foreach(name runtime launch download port preflight process)
  if(EXISTS ${NODE_TEST_DIR}/${name}_test.cpp)
    tovrane_add_test(node_${name} SOURCES ${NODE_TEST_DIR}/${name}_test.cpp ${NODE_TEST_SUPPORT}
      LIBS tovrane_node_modules LABELS unit TIMEOUT 120)
    target_compile_definitions(node_${name} PRIVATE FAKE_NODE_PATH="$<TARGET_FILE:fake_node>")
    add_dependencies(node_${name} fake_node)
  endif()
endforeach()
if(EXISTS ${NODE_TEST_DIR}/e2e_launch_test.cpp)
  tovrane_add_test(node_e2e_launch SOURCES ${NODE_TEST_DIR}/e2e_launch_test.cpp ${NODE_TEST_SUPPORT}
    LIBS tovrane_node_modules LABELS e2e TIMEOUT 180 PROPERTIES RESOURCE_LOCK port3415)
  target_compile_definitions(node_e2e_launch PRIVATE FAKE_NODE_PATH="$<TARGET_FILE:fake_node>")
  add_dependencies(node_e2e_launch fake_node)
endif()
