# Unit tests of the start-up modules (panic guard, poison-aware lock, threads, logging, data
# folders, region, start-up timeline and log, private files, recording owner epoch, standard
# descriptors, the ASCII trim and the UTF-8 reader).
set(UNIT_DIR ${CMAKE_CURRENT_SOURCE_DIR}/unit)
tovrane_add_test(unit_panic_guard SOURCES ${UNIT_DIR}/panic_guard_test.cpp ${UNIT_DIR}/capture.cpp
  LIBS tovrane_core LABELS unit)
tovrane_add_test(unit_poison_mutex SOURCES ${UNIT_DIR}/poison_mutex_test.cpp ${UNIT_DIR}/capture.cpp
  LIBS tovrane_core LABELS unit)
tovrane_add_test(unit_threads SOURCES ${UNIT_DIR}/threads_test.cpp ${UNIT_DIR}/capture.cpp
  LIBS tovrane_core LABELS unit)
tovrane_add_test(unit_startup SOURCES ${UNIT_DIR}/startup_test.cpp ${UNIT_DIR}/capture.cpp
  LIBS tovrane_core LABELS unit)
tovrane_add_test(unit_data_folders SOURCES ${UNIT_DIR}/data_folders_test.cpp ${UNIT_DIR}/capture.cpp
  LIBS tovrane_core LABELS unit)
tovrane_add_test(unit_private_files SOURCES ${UNIT_DIR}/private_files_test.cpp ${UNIT_DIR}/capture.cpp
  LIBS tovrane_core LABELS unit)
tovrane_add_test(unit_std_fds SOURCES ${UNIT_DIR}/std_fds_test.cpp LIBS tovrane_core LABELS unit)
tovrane_add_test(unit_lazy_library SOURCES ${UNIT_DIR}/lazy_library_test.cpp LIBS tovrane_core LABELS unit)
tovrane_add_test(unit_http_client SOURCES ${UNIT_DIR}/http_client_test.cpp
  LIBS tovrane_core cpp-httplib LABELS unit)
# The build's private-name check on small sources.
tovrane_add_test(unit_private_names SOURCES ${UNIT_DIR}/private_names_test.cpp LIBS tovrane_base LABELS unit)
tovrane_add_test(unit_text SOURCES ${UNIT_DIR}/text_test.cpp LIBS tovrane_base LABELS unit)
tovrane_add_test(unit_write_all SOURCES ${UNIT_DIR}/write_all_test.cpp LIBS tovrane_common LABELS unit)
tovrane_add_test(unit_one_shot SOURCES ${UNIT_DIR}/one_shot_test.cpp LIBS tovrane_base LABELS unit)
