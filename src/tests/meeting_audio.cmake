# The meeting recording commands: the error model and the commands that need no helper (unit),
# and the commands through the command driver with the real helper on the test session's
# PulseAudio (audio); each of those copies the driver into an installed-like layout of its own.
set(MEETING_AUDIO_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/meeting_audio)
tovrane_add_test(meeting_audio_errors
  SOURCES ${MEETING_AUDIO_TEST_DIR}/audio_error_test.cpp ${MEETING_AUDIO_TEST_DIR}/recording_errors_test.cpp
  LIBS tovrane_core LABELS unit)
tovrane_add_test(meeting_audio_commands
  SOURCES ${MEETING_AUDIO_TEST_DIR}/commands_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/unit/capture.cpp
  LIBS tovrane_core LABELS unit)

foreach(area recording prewarm prewarm_slow)
  set(labels audio gui)
  if(area STREQUAL "prewarm_slow")
    list(APPEND labels slow)
  endif()
  # The recording cases each run a recording to its end, in two shards. They play tones into the
  # test session's sinks, as the quit test and the helper's recording test do, and check what was
  # recorded: those tests take turns (another test's tone in the same sink, or the same tone out
  # of phase, changes what a recording holds).
  set(shards)
  if(area STREQUAL "recording")
    set(shards SHARDS 2 COST 60 PROPERTIES RESOURCE_LOCK test_session_sinks)
  endif()
  tovrane_add_test(meeting_audio_${area}
    SOURCES ${MEETING_AUDIO_TEST_DIR}/${area}_e2e_test.cpp
    LIBS capture_test_support LABELS ${labels} ${shards})
  add_dependencies(meeting_audio_${area} tovrane-invoke tovrane_media_runtime)
endforeach()
# The scripted stand-in helper of the supervisor's tests plays a helper that never starts.
target_compile_definitions(meeting_audio_recording PRIVATE FAKE_MEETING_MEDIA="$<TARGET_FILE:fake_meeting_media>")
add_dependencies(meeting_audio_recording fake_meeting_media)
set_tests_properties(meeting_audio_prewarm PROPERTIES COST 75)

# The real program quitting on SIGTERM while its page records (stand-in web server, port 3415).
tovrane_add_test(meeting_audio_quit
  SOURCES ${MEETING_AUDIO_TEST_DIR}/quit_e2e_test.cpp
  LIBS capture_test_support PkgConfig::FMT LABELS audio e2e OWN_NETWORK
  PROPERTIES RESOURCE_LOCK test_session_sinks)
add_dependencies(meeting_audio_quit tovrane tovrane-invoke tovrane_media_runtime)

# The slot and the owner epoch with the supervisor's scripted stand-in helper.
tovrane_add_test(meeting_audio_owner
  SOURCES ${MEETING_AUDIO_TEST_DIR}/owner_test.cpp
  LIBS media_host_test_support LABELS unit)
