# Permissions, keyboard shortcut listeners, screen capture and the composer screenshot: real
# X displays (the test session's, or a private Xvfb), the test session's PulseAudio, session
# buses of the tests' own, fake capture tools and the real maim.
tovrane_add_test(perm_permissions
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/perm/permissions_test.cpp
  LIBS tovrane_core PkgConfig::FMT
  LABELS gui
  COST 50)
add_dependencies(perm_permissions tovrane-invoke)

# Presses keys, on a display of its own.
tovrane_add_test(perm_shortcuts
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/perm/shortcuts_test.cpp
  LIBS tovrane_core
  LABELS gui
  OWN_DISPLAY)

tovrane_add_test(perm_capture
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/perm/capture_test.cpp
  LIBS tovrane_core
  LABELS gui)
add_dependencies(perm_capture tovrane-invoke)

# Hides and shows the driver's windows, drags the pointer and presses keys, on a display of
# its own.
tovrane_add_test(perm_composer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/perm/composer_test.cpp
  LIBS tovrane_core
  LABELS gui
  OWN_DISPLAY)
add_dependencies(perm_composer tovrane-invoke)
