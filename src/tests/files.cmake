# Custom file and folder commands, workspace artifacts, Telegram Desktop detection and the
# browser launch broker.
set(FILES_TEST_DIR ${CMAKE_CURRENT_LIST_DIR}/files)
tovrane_add_test(files_unit
  SOURCES ${FILES_TEST_DIR}/artifacts_test.cpp ${FILES_TEST_DIR}/telegram_test.cpp
          ${FILES_TEST_DIR}/folders_test.cpp
  LIBS tovrane_core
  LABELS unit)

# The browser launch broker over loopback, with curl and a fake browser.
tovrane_add_test(files_broker
  SOURCES ${FILES_TEST_DIR}/broker_test.cpp
  LIBS tovrane_core PkgConfig::FMT
  LABELS unit
  OWN_NETWORK)

# The file and folder commands through the command driver under Xvfb.
tovrane_add_test(files_driver
  COST 74
  SOURCES ${FILES_TEST_DIR}/files_driver_test.cpp
  LIBS tovrane_core PkgConfig::FMT
  LABELS gui)
add_dependencies(files_driver tovrane-invoke)

# Opening, clipboard, reveal and picker through the command driver on a private session bus.
# Cancels the picker with a key and reads the clipboard, on a display of its own.
tovrane_add_test(files_desktop
  SOURCES ${FILES_TEST_DIR}/desktop_test.cpp
  LIBS tovrane_core PkgConfig::FMT
  LABELS gui
  OWN_DISPLAY
  COST 55)
add_dependencies(files_desktop tovrane-invoke)

# Time and peak memory of the artifact listing against find (bench/artifacts-walk/run.sh).
if(TOVRANE_BENCH)
  add_executable(artifacts-walk-bench ${PROJECT_SOURCE_DIR}/bench/artifacts-walk/walk_bench.cpp)
  target_link_libraries(artifacts-walk-bench PRIVATE tovrane_core test_support)
endif()
