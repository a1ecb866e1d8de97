# Capture side of the meeting helper: graphs, sources, progress, live preview, control loop,
# watchdog, crash safety of a recording and the packaged runtime check.
set(CAPTURE_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/capture)

add_library(capture_test_support STATIC ${CAPTURE_TEST_DIR}/helper_process.cpp)
target_include_directories(capture_test_support PUBLIC ${CAPTURE_TEST_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/../src)
target_compile_definitions(capture_test_support PUBLIC
  MEETING_MEDIA_HELPER="$<TARGET_FILE:tovrane-meeting-media>")
target_link_libraries(capture_test_support PUBLIC test_support nlohmann_json::nlohmann_json PkgConfig::SNDFILE
  Threads::Threads)
add_dependencies(capture_test_support tovrane-meeting-media)

# The helper run as a child process, one executable per area so they run side by side.
foreach(area record control stall watchdog_startup watchdog_pause kill_loop runtime_check)
  tovrane_add_test(capture_${area} SOURCES ${CAPTURE_TEST_DIR}/${area}_test.cpp
    LIBS capture_test_support LABELS audio)
endforeach()
# The recording test plays tones into the test session's sinks: it takes turns with the other
# tests that do (src/tests/meeting_audio.cmake).
set_tests_properties(capture_record PROPERTIES RESOURCE_LOCK test_session_sinks)
# The packaged runtime folder is laid out by resources/meeting-media (configured later).
add_dependencies(capture_runtime_check tovrane_media_runtime)
tovrane_add_test(capture_unit SOURCES ${CAPTURE_TEST_DIR}/capture_unit_test.cpp
  LIBS meeting_media_core test_support LABELS unit)
