# GUI tests of the desktop program's start and of the window shell: they start the real
# program under the test session's display (scripts/test-session.sh).
if(TARGET tovrane)
  if(TARGET tovrane_resources OR EXISTS ${PROJECT_SOURCE_DIR}/resources/CMakeLists.txt)
    add_dependencies(tovrane tovrane_resources)
  endif()
  # Every run of the program frees port 3415 at start and at exit (it stops whatever listens
  # there), so each test that runs it has a network namespace of its own.
  tovrane_add_test(gui_startup
    COST 40
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/startup_test.cpp
    LIBS nlohmann_json::nlohmann_json PkgConfig::GLIB
    LABELS gui
    OWN_NETWORK
    OWN_DISPLAY
    SHARDS 3)
  add_dependencies(gui_startup tovrane)
  # Each case runs the real program: shards side by side.
  tovrane_add_test(gui_page_calls
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/page_calls_test.cpp
    LIBS nlohmann_json::nlohmann_json cpp-httplib
    LABELS gui
    OWN_NETWORK
    SHARDS 3
    COST 70)
  add_dependencies(gui_page_calls tovrane)
  # Its last case presses a key in the program's windows: a display of its own.
  tovrane_add_test(gui_web_processes
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/web_process_test.cpp
    LIBS nlohmann_json::nlohmann_json cpp-httplib
    LABELS gui
    OWN_NETWORK
    OWN_DISPLAY
    SHARDS 3
    COST 45)
  add_dependencies(gui_web_processes tovrane)
  # The bounds on what pages send, on the heavy queue and on decoded images. Each case runs the
  # real program with large inputs: shards side by side.
  tovrane_add_test(gui_page_bounds
    COST 60
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/page_bounds_test.cpp
    LIBS nlohmann_json::nlohmann_json cpp-httplib PkgConfig::PNG
    LABELS gui
    OWN_NETWORK
    SHARDS 3)
  target_include_directories(gui_page_bounds PRIVATE ${PROJECT_SOURCE_DIR}/shell/include)
  add_dependencies(gui_page_bounds tovrane)
  # A file whose file system never answers an opening, served by a FUSE server of the test's own
  # in a mount namespace of its own.
  tovrane_add_test(gui_stalled_file
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/stalled_file_test.cpp
    LIBS nlohmann_json::nlohmann_json cpp-httplib
    LABELS gui
    OWN_NETWORK)
  target_include_directories(gui_stalled_file PRIVATE ${PROJECT_SOURCE_DIR}/shell/include)
  add_dependencies(gui_stalled_file tovrane)
  add_executable(gui_drag_source ${CMAKE_CURRENT_LIST_DIR}/gui/drag_source.cpp)
  target_link_libraries(gui_drag_source PRIVATE PkgConfig::GTK)
  # Drags with the pointer, on a display of its own.
  tovrane_add_test(gui_file_drop
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/file_drop_test.cpp
    LIBS nlohmann_json::nlohmann_json
    LABELS gui
    OWN_NETWORK
    OWN_DISPLAY)
  add_dependencies(gui_file_drop tovrane gui_drag_source)
  tovrane_add_test(gui_window_state
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/window_state_test.cpp
    LIBS nlohmann_json::nlohmann_json
    LABELS gui
    OWN_NETWORK
    COST 55)
  add_dependencies(gui_window_state tovrane)
  # Also installs the build (`cmake --install`) into a prefix of its own.
  tovrane_add_test(gui_deep_link
    COST 70
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/deep_link_test.cpp
    LIBS nlohmann_json::nlohmann_json cpp-httplib
    LABELS gui
    OWN_NETWORK)
  add_dependencies(gui_deep_link tovrane tovrane-apply-update)
endif()
tovrane_add_test(app_context
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/app_context_test.cpp
  LIBS tovrane_core
  LABELS unit)
