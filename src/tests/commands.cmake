# Page commands: table and argument decoding, the eleven start-up commands' bodies, and (in
# gui tests) the real dispatch through the window shell.
tovrane_add_test(commands_unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands/table_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/commands/bodies_test.cpp
  LIBS tovrane_core
  LABELS unit)
