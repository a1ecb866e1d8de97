# Quitting, navigation to the server and server supervision: pure pieces as unit tests, the
# real program with the stand-in web server as end-to-end tests.
if(EXISTS ${PROJECT_SOURCE_DIR}/src/node/supervisor.hpp)
  tovrane_add_test(lifecycle_unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/lifecycle/unit_test.cpp
    LIBS tovrane_core
    LABELS unit)
endif()

if(EXISTS ${PROJECT_SOURCE_DIR}/src/main.cpp)
  tovrane_add_test(lifecycle_e2e
    COST 60
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/lifecycle/e2e_quit_test.cpp ${CMAKE_CURRENT_LIST_DIR}/lifecycle/e2e_restart_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/lifecycle/e2e_foreign_test.cpp ${CMAKE_CURRENT_LIST_DIR}/lifecycle/e2e_signals_test.cpp
    LIBS tovrane_core
    LABELS e2e
    OWN_NETWORK
    # Each case runs the real program with the stand-in web server, a while each on a busy
    # machine: six shards run side by side.
    SHARDS 6)
  add_dependencies(lifecycle_e2e tovrane)
endif()
# The single-instance hand-over between real launches of the program, with the stand-in server.
if(EXISTS ${PROJECT_SOURCE_DIR}/src/main.cpp)
  tovrane_add_test(lifecycle_instance_e2e
    COST 50
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/lifecycle/e2e_instance_test.cpp
    LIBS tovrane_core
    LABELS e2e
    OWN_NETWORK
    SHARDS 4)
  target_include_directories(lifecycle_instance_e2e PRIVATE ${PROJECT_SOURCE_DIR}/shell/plugins)
  add_dependencies(lifecycle_instance_e2e tovrane)
endif()
