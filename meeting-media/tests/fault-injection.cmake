# Crash-safety tests: an LD_PRELOAD fault injector (test builds only) kills the helper or
# fails a call at every rename, link, fsync and write in turn.
add_library(meeting_media_fault_shim MODULE ${CMAKE_CURRENT_LIST_DIR}/fault-injection/fault_shim.c)
target_link_libraries(meeting_media_fault_shim PRIVATE ${CMAKE_DL_LIBS})

add_executable(meeting_media_fault_driver ${CMAKE_CURRENT_LIST_DIR}/fault-injection/fault_driver.cpp)
target_link_libraries(meeting_media_fault_driver PRIVATE meeting_media_core)

# Each case kills the helper at every step of a job in turn, a run of its own each: three shards
# side by side.
tovrane_add_test(meeting_media_fault_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fault-injection/fault_test.cpp
  LABELS unit
  SHARDS 3)
target_include_directories(meeting_media_fault_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/archive
  ${CMAKE_CURRENT_LIST_DIR}/../src)
target_compile_definitions(meeting_media_fault_test PRIVATE
  MM_HELPER="$<TARGET_FILE:tovrane-meeting-media>"
  MM_FAULT_SHIM="$<TARGET_FILE:meeting_media_fault_shim>"
  MM_FAULT_DRIVER="$<TARGET_FILE:meeting_media_fault_driver>")
add_dependencies(meeting_media_fault_test tovrane-meeting-media meeting_media_fault_shim
  meeting_media_fault_driver)
