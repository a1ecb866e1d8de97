# The window shell's own pieces that need no display.
if(TARGET tovrane_shell)
  tovrane_add_test(shell_args_json
    SOURCES ${PROJECT_SOURCE_DIR}/shell/tests/args_json_test.cpp
    LIBS tovrane_shell
    LABELS unit)
  target_include_directories(shell_args_json PRIVATE ${PROJECT_SOURCE_DIR}/shell/src)
endif()
# The plug-ins' files and folders: single-instance folder, window-state file, desktop entry.
if(TARGET tovrane_shell)
  foreach(name instance_folder window_state_file desktop_entry)
    tovrane_add_test(shell_${name}
      SOURCES ${PROJECT_SOURCE_DIR}/shell/tests/${name}_test.cpp
      LIBS tovrane_shell
      LABELS unit)
    target_include_directories(shell_${name} PRIVATE ${PROJECT_SOURCE_DIR}/shell/plugins)
  endforeach()
endif()
