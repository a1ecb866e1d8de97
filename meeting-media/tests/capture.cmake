# Capture side of the meeting helper: graphs, sources, progress, live preview, control loop,
# watchdog, crash safety of a recording and the packaged runtime check.
set(CAPTURE_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/capture)

add_library(capture_test_support STATIC ${CAPTURE_TEST_DIR}/helper_process.cpp)
target_include_directories(capture_test_support PUBLIC ${CAPTURE_TEST_DIR})
target_compile_definitions(capture_test_support PUBLIC
  MEETING_MEDIA_HELPER="$<TARGET_FILE:tovrane-meeting-media>")
target_link_libraries(capture_test_support PUBLIC nlohmann_json::nlohmann_json PkgConfig::SNDFILE
  Threads::Threads)
add_dependencies(capture_test_support tovrane-meeting-media)

tovrane_add_test(capture_record SOURCES ${CAPTURE_TEST_DIR}/record_test.cpp
  LIBS capture_test_support LABELS audio TIMEOUT 120)
tovrane_add_test(capture_control SOURCES ${CAPTURE_TEST_DIR}/control_test.cpp
  LIBS capture_test_support LABELS audio TIMEOUT 120)
tovrane_add_test(capture_watchdog_startup SOURCES ${CAPTURE_TEST_DIR}/watchdog_startup_test.cpp
  LIBS capture_test_support LABELS audio TIMEOUT 60)
tovrane_add_test(capture_watchdog_pause SOURCES ${CAPTURE_TEST_DIR}/watchdog_pause_test.cpp
  LIBS capture_test_support LABELS audio TIMEOUT 60)
tovrane_add_test(capture_kill_loop SOURCES ${CAPTURE_TEST_DIR}/kill_loop_test.cpp
  LIBS capture_test_support LABELS audio TIMEOUT 300)
tovrane_add_test(capture_runtime_check SOURCES ${CAPTURE_TEST_DIR}/runtime_check_test.cpp
  LIBS capture_test_support LABELS audio TIMEOUT 120)
# The packaged runtime folder is laid out by resources/meeting-media (configured later).
add_dependencies(capture_runtime_check tovrane_media_runtime)
tovrane_add_test(capture_unit SOURCES ${CAPTURE_TEST_DIR}/capture_unit_test.cpp
  LIBS meeting_media_core LABELS unit TIMEOUT 60)
