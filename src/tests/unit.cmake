# Unit tests of the start-up modules (panic guard, threads, logging, data folders, region,
# start-up timeline and log, private files, recording owner epoch). They build these modules on
# their own, so they do not wait for the rest of the desktop library.
set(TOVRANE_STARTUP_MODULES
  panic_guard threads logging storage node/region startup_metrics startup_log private_files
  meeting_audio_commands)
set(TOVRANE_STARTUP_SOURCES)
foreach(module ${TOVRANE_STARTUP_MODULES})
  list(APPEND TOVRANE_STARTUP_SOURCES ${PROJECT_SOURCE_DIR}/src/${module}.cpp)
endforeach()

add_library(tovrane_startup_modules STATIC ${TOVRANE_STARTUP_SOURCES})
target_include_directories(tovrane_startup_modules PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(tovrane_startup_modules PUBLIC SPDLOG_FMT_EXTERNAL=1)
target_link_libraries(tovrane_startup_modules PUBLIC
  PkgConfig::SPDLOG PkgConfig::FMT nlohmann_json::nlohmann_json Threads::Threads)

set(UNIT_DIR ${CMAKE_CURRENT_SOURCE_DIR}/unit)
tovrane_add_test(unit_panic_guard SOURCES ${UNIT_DIR}/panic_guard_test.cpp ${UNIT_DIR}/capture.cpp
  LIBS tovrane_startup_modules LABELS unit TIMEOUT 60)
tovrane_add_test(unit_threads SOURCES ${UNIT_DIR}/threads_test.cpp ${UNIT_DIR}/capture.cpp
  LIBS tovrane_startup_modules LABELS unit TIMEOUT 60)
tovrane_add_test(unit_startup SOURCES ${UNIT_DIR}/startup_test.cpp ${UNIT_DIR}/capture.cpp
  LIBS tovrane_startup_modules LABELS unit TIMEOUT 60)
tovrane_add_test(unit_data_folders SOURCES ${UNIT_DIR}/data_folders_test.cpp ${UNIT_DIR}/capture.cpp
  LIBS tovrane_startup_modules LABELS unit TIMEOUT 60)
tovrane_add_test(unit_private_files SOURCES ${UNIT_DIR}/private_files_test.cpp ${UNIT_DIR}/capture.cpp
  LIBS tovrane_startup_modules LABELS unit TIMEOUT 60)
