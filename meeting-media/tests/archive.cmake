# Tests of the line protocol, the archive and the one-shot command line.
tovrane_add_test(meeting_media_protocol_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive/protocol_test.cpp ${CMAKE_CURRENT_LIST_DIR}/archive/strict_json_test.cpp
  LIBS meeting_media_protocol
  LABELS unit)
# The fixture's descriptors are held by the helper's own UniqueFd (a header).
target_include_directories(meeting_media_protocol_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/archive
  ${CMAKE_CURRENT_LIST_DIR}/../src)

tovrane_add_test(meeting_media_archive_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive/archive_test.cpp ${CMAKE_CURRENT_LIST_DIR}/archive/export_test.cpp
  LIBS meeting_media_core
  LABELS unit)
target_include_directories(meeting_media_archive_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/archive)

tovrane_add_test(meeting_media_cli_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive/cli_test.cpp
  LIBS meeting_media_core
  LABELS unit)
target_include_directories(meeting_media_cli_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/archive)
target_compile_definitions(meeting_media_cli_test PRIVATE
  MM_HELPER="$<TARGET_FILE:tovrane-meeting-media>")
add_dependencies(meeting_media_cli_test tovrane-meeting-media)
