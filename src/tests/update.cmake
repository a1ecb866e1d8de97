# Tests of the updater: its pure rules and files (unit), and the check and the download against
# the stand-in release servers over TLS on loopback (tests/fixtures/release-server).
set(UPDATE_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/update)
tovrane_add_test(update_unit
  SOURCES ${UPDATE_TEST_DIR}/logic_test.cpp ${UPDATE_TEST_DIR}/files_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/unit/capture.cpp
  LIBS tovrane_core
  LABELS unit)

set(UPDATE_FIXTURE_SOURCES ${UPDATE_TEST_DIR}/release_fixture.cpp ${CMAKE_CURRENT_SOURCE_DIR}/unit/capture.cpp)
tovrane_add_test(update_check
  SOURCES ${UPDATE_TEST_DIR}/check_test.cpp ${UPDATE_FIXTURE_SOURCES}
  LIBS tovrane_core cpp-httplib
  LABELS unit)

tovrane_add_test(update_download
  SOURCES ${UPDATE_TEST_DIR}/download_test.cpp ${UPDATE_TEST_DIR}/download_retry_test.cpp ${UPDATE_FIXTURE_SOURCES}
  LIBS tovrane_core cpp-httplib
  LABELS unit)

# A program of its own for the cases that kill it or read its whole output.
add_executable(update-driver ${UPDATE_TEST_DIR}/update_driver.cpp ${UPDATE_TEST_DIR}/release_fixture.cpp)
target_link_libraries(update-driver PRIVATE tovrane_core cpp-httplib test_support Threads::Threads)
tovrane_add_test(update_e2e
  SOURCES ${UPDATE_TEST_DIR}/e2e_test.cpp ${UPDATE_FIXTURE_SOURCES}
  LIBS tovrane_core cpp-httplib
  LABELS e2e)
target_compile_definitions(update_e2e PRIVATE UPDATE_DRIVER_PATH="$<TARGET_FILE:update-driver>")
add_dependencies(update_e2e update-driver)
