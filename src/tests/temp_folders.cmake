# The temporary work folders of base/: private, locked while their maker lives, and the removal
# of the leftovers of runs that were killed.
tovrane_add_test(unit_temp_folders SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/temp_folders_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/capture.cpp LIBS tovrane_core LABELS unit)
tovrane_add_test(unit_folder_tree SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/folder_tree_test.cpp LIBS tovrane_base
  LABELS unit)
