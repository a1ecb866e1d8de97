# The program's chrome: menu bar, tray and close behaviour, main-window placement and folder
# drops. Pure pieces as unit tests; the real program under a window manager as end-to-end tests.
if(EXISTS ${PROJECT_SOURCE_DIR}/src/main.cpp)
  # Drives the keyboard, the pointer and the clipboard, on a display of its own.
  tovrane_add_test(chrome_menu_tray_e2e
    COST 60
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/chrome/menu_tray_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/chrome/page_menu_e2e_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/chrome/drop_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/chrome/page_popup_menu_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/unit/capture.cpp
    LIBS tovrane_core
    LABELS e2e gui
    OWN_NETWORK
    OWN_DISPLAY
    # Each case runs the program: four shards side by side, each on a display of its own.
    SHARDS 4)
  add_dependencies(chrome_menu_tray_e2e tovrane gui_drag_source)
endif()
tovrane_add_test(chrome_unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chrome/placement_test.cpp ${CMAKE_CURRENT_LIST_DIR}/chrome/folder_drop_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chrome/tray_text_test.cpp
  LIBS tovrane_core
  LABELS unit)
if(EXISTS ${PROJECT_SOURCE_DIR}/src/main.cpp)
  # Runs on displays of its own.
  tovrane_add_test(chrome_placement_e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/chrome/placement_e2e_test.cpp
    LIBS tovrane_core
    LABELS gui
    OWN_NETWORK
    COST 75)
  add_dependencies(chrome_placement_e2e tovrane)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/src/main.cpp)
  # Tray icons that pages make, on a session bus of the test's own.
  tovrane_add_test(chrome_page_tray_e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/chrome/page_tray_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/unit/capture.cpp
    LIBS tovrane_core
    LABELS e2e gui
    OWN_NETWORK)
  add_dependencies(chrome_page_tray_e2e tovrane)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/src/main.cpp)
  # The program's tray icon with real panels (xfce4-panel, tint2), each on a display and a
  # session bus of the test's own.
  tovrane_add_test(chrome_panel_tray_e2e
    COST 45
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/chrome/panel_tray_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/unit/capture.cpp
    LIBS tovrane_core
    LABELS e2e gui
    OWN_NETWORK
    SHARDS 2)
  add_dependencies(chrome_panel_tray_e2e tovrane)
endif()
