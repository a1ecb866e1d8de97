# Sleep prevention and power events, notifications, the meeting-call detector and printing:
# pure pieces as unit tests, the real program against real peers (python3-dbusmock services on
# buses of the test's own, a private PulseAudio, loopback HTTP servers) as gui and audio tests.
set(NATIVE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/native)
if(TARGET tovrane)
  tovrane_add_test(native_power SOURCES ${NATIVE_DIR}/power_test.cpp
    LIBS PkgConfig::GLIB nlohmann_json::nlohmann_json cpp-httplib PkgConfig::FMT
    LABELS gui OWN_NETWORK)
  add_dependencies(native_power tovrane)
endif()
tovrane_add_test(native_power_fallback
  SOURCES ${NATIVE_DIR}/power_fallback_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/unit/capture.cpp
  LIBS tovrane_core cpp-httplib
  LABELS unit OWN_NETWORK)
if(TARGET tovrane)
  tovrane_add_test(native_notifications SOURCES ${NATIVE_DIR}/notifications_test.cpp
    LIBS PkgConfig::GLIB nlohmann_json::nlohmann_json cpp-httplib PkgConfig::FMT
    LABELS gui OWN_NETWORK)
  add_dependencies(native_notifications tovrane)
endif()
if(TARGET tovrane)
  tovrane_add_test(native_call_detector SOURCES ${NATIVE_DIR}/detector_test.cpp
    LIBS PkgConfig::GLIB nlohmann_json::nlohmann_json cpp-httplib PkgConfig::FMT
    LABELS audio OWN_NETWORK)
  add_dependencies(native_call_detector tovrane)
endif()
# Three of its cases stream bodies of the size limit, a while each under the sanitizers: a shard
# each.
tovrane_add_test(native_print_fetch SOURCES ${NATIVE_DIR}/print_fetch_test.cpp
  COST 50 SHARDS 4
  LIBS tovrane_core cpp-httplib LABELS unit)
if(TARGET tovrane)
  # Drives the print dialog with the keyboard, on a display of its own.
  tovrane_add_test(native_print SOURCES ${NATIVE_DIR}/print_test.cpp
    LIBS PkgConfig::GTK nlohmann_json::nlohmann_json cpp-httplib
    LABELS gui OWN_NETWORK OWN_DISPLAY COST 70)
  add_dependencies(native_print tovrane)
endif()
tovrane_add_test(native_call_matching
  SOURCES ${NATIVE_DIR}/call_matching_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/unit/capture.cpp
  LIBS tovrane_core LABELS unit)

# CPU of the meeting-call detector against pactl (bench/call-detector/run.sh).
if(TOVRANE_BENCH)
  add_executable(detector-bench ${PROJECT_SOURCE_DIR}/bench/call-detector/detector_bench.cpp)
  target_link_libraries(detector-bench PRIVATE tovrane_core cpp-httplib Threads::Threads)
endif()
