# The real program with the stand-in web server: nothing of a run outlives it (the server's whole
# process group, the temporary work folders), and a server slow to accept is still its own.
if(EXISTS ${PROJECT_SOURCE_DIR}/src/main.cpp)
  tovrane_add_test(lifecycle_nothing_left_e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/lifecycle/e2e_nothing_left_test.cpp
    LIBS tovrane_core
    LABELS e2e
    OWN_NETWORK
    SHARDS 3
    COST 45)
  add_dependencies(lifecycle_nothing_left_e2e tovrane)
endif()
