# Language level and warnings for all of our own code.
set(CMAKE_CXX_STANDARD_REQUIRED OFF)
add_compile_options(
  $<$<COMPILE_LANGUAGE:CXX>:-std=c++2b>
  -Wall -Wextra -Wno-missing-field-initializers
  -fno-strict-aliasing)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# tovrane_compile_in_batches(TARGET)
# A library's or a test program's sources compile in batches of eight, each batch one
# translation unit (a unity build): they share most of their headers (GLib, JSON, fmt,
# GoogleTest), which a batch then reads and instantiates once instead of eight times; a fresh
# build takes about two thirds of the time. Names private to a source file must therefore be
# unique within its batch; a file that cannot keep to that is marked SKIP_UNITY_BUILD_INCLUSION
# and compiles alone. Since the batches change as files come and go, a library's build fails
# when two of its batched files define the same private name in one namespace
# (cmake/check_batch_names.py); NO_NAME_CHECK leaves that check out (test programs, which still
# repeat such names).
function(tovrane_compile_in_batches target)
  cmake_parse_arguments(B "NO_NAME_CHECK" "" "" ${ARGN})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(NOT B_NO_NAME_CHECK)
    # Once the directory has given every source its properties.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL tovrane_check_batch_names [[${target}]])")
  endif()
endfunction()

function(tovrane_check_batch_names target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(batched)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    get_source_file_property(alone ${source} SKIP_UNITY_BUILD_INCLUSION)
    if(alone)
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
    list(APPEND batched ${path})
  endforeach()
  set(script ${PROJECT_SOURCE_DIR}/cmake/check_batch_names.py)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.batch-names)
  add_custom_command(OUTPUT ${stamp}
    COMMAND python3 ${script} ${target} ${batched}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${script} ${batched}
    COMMENT "Checking the private names of ${target}'s batched sources"
    VERBATIM)
  add_custom_target(${target}_batch_names DEPENDS ${stamp})
  add_dependencies(${target} ${target}_batch_names)
endfunction()

# tovrane_add_test(NAME SOURCES ... LIBS ... LABELS ... [OWN_NETWORK] [OWN_DISPLAY] [PROPERTIES ...])
# One GoogleTest executable registered with CTest under the given labels. OWN_NETWORK runs it
# in a network namespace of its own (scripts/in-netns.sh): tests that use the local web server's
# port 3415 never meet a server of the machine they run on, nor each other, so they run in
# parallel. Where no namespace can be made the test is reported skipped. OWN_DISPLAY gives it an
# X display of its own (scripts/own-display.sh): a test that drives the keyboard, the pointer,
# the clipboard or dialogs then meets no other test's window.
function(tovrane_add_test name)
  cmake_parse_arguments(T "OWN_NETWORK;OWN_DISPLAY" "TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tovrane_compile_in_batches(${name} NO_NAME_CHECK)
  # The test sources themselves are checks, not shipped code: at -O1 they compile much faster.
  # The code under test, in its libraries, keeps the build's level.
  target_compile_options(${name} PRIVATE -O1)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(command $<TARGET_FILE:${name}> --gtest_color=no)
  set(skip)
  if(T_OWN_NETWORK)
    list(PREPEND command ${PROJECT_SOURCE_DIR}/scripts/in-netns.sh)
    set(skip SKIP_RETURN_CODE 77)
  endif()
  if(T_OWN_DISPLAY)
    list(PREPEND command ${PROJECT_SOURCE_DIR}/scripts/own-display.sh)
  endif()
  add_test(NAME ${name} COMMAND ${command})
  set_tests_properties(${name} PROPERTIES ${skip} LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TOVRANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};TOVRANE_BINARY_DIR=${PROJECT_BINARY_DIR}"
    ${T_PROPERTIES})
endfunction()
