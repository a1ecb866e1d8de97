# Page commands: table and argument decoding, the eleven start-up commands' bodies, and (in
# gui tests) the real dispatch through the window shell.
tovrane_add_test(commands_unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands/table_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/commands/bodies_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/commands/shell_bridge_test.cpp
  LIBS tovrane_core
  LABELS unit)

# The test-only command driver: one page command through the real shell and dispatcher.
add_executable(tovrane-invoke ${CMAKE_CURRENT_LIST_DIR}/driver/invoke_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver/invoke_options.cpp ${CMAKE_CURRENT_LIST_DIR}/driver/invoke_page.cpp)
target_link_libraries(tovrane-invoke PRIVATE tovrane_core test_support cpp-httplib Threads::Threads)

tovrane_add_test(commands_driver
  COST 71
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands/driver_test.cpp
  LIBS tovrane_core PkgConfig::FMT
  LABELS gui)
add_dependencies(commands_driver tovrane-invoke)

# The server the driver's pages report to, met without a page.
tovrane_add_test(commands_driver_reports
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands/driver_reports_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/driver/invoke_page.cpp
  LIBS tovrane_core cpp-httplib
  LABELS unit)

tovrane_add_test(commands_pages
  COST 69
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands/pages_test.cpp
  LIBS tovrane_core
  LABELS gui
  OWN_NETWORK)
add_dependencies(commands_pages tovrane-invoke)

# Round-trip benchmark of page commands (bench/roundtrip/run.sh).
if(TOVRANE_BENCH)
  add_executable(roundtrip-bench ${PROJECT_SOURCE_DIR}/bench/roundtrip/roundtrip.cpp)
  target_link_libraries(roundtrip-bench PRIVATE tovrane_core cpp-httplib Threads::Threads)
  # How long heavy page calls hold the main thread (bench/main-thread/run.sh).
  add_executable(main-thread-bench ${PROJECT_SOURCE_DIR}/bench/main-thread/main_thread.cpp)
  target_link_libraries(main-thread-bench PRIVATE tovrane_core cpp-httplib Threads::Threads)
endif()

# The token commands against Secret Services that cannot be used without a prompt, or never
# answer: private session buses of the test's own, the command driver under Xvfb.
tovrane_add_test(commands_token_keyring
  COST 45
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands/token_keyring_test.cpp
  LIBS tovrane_core PkgConfig::FMT
  LABELS gui
  # A case for each kind of service, the one that never answers waiting out the program's bounds:
  # two shards side by side.
  SHARDS 2)
add_dependencies(commands_token_keyring tovrane-invoke)

# The window shell's own page operations: grants per window, file scope, placement, dialogs.
# Answers dialogs with keys, on a display of its own.
tovrane_add_test(commands_shell_operations
  COST 60
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands/shell_operations_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands/shell_operations_grants_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands/shell_operations_menu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands/page_texts_test.cpp
  LIBS tovrane_core PkgConfig::FMT
  LABELS gui
  OWN_DISPLAY
  # Each case runs the command driver: four shards side by side, each on a display of its own.
  SHARDS 4)
add_dependencies(commands_shell_operations tovrane-invoke)

# The pages' global shortcuts: presses keys on a display of its own.
tovrane_add_test(commands_shell_global_shortcut
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands/shell_global_shortcut_test.cpp
  LIBS tovrane_core PkgConfig::FMT
  LABELS gui
  OWN_DISPLAY)
add_dependencies(commands_shell_global_shortcut tovrane-invoke)

# The pages' notifications against a mock notification server on a bus of the test's own;
# answers a message dialog with a key, on a display of its own.
tovrane_add_test(commands_shell_notification
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands/shell_notification_test.cpp
  LIBS tovrane_core PkgConfig::FMT
  LABELS gui
  OWN_DISPLAY
  COST 55)
add_dependencies(commands_shell_notification tovrane-invoke)
