# Language level and warnings for all of our own code.
set(CMAKE_CXX_STANDARD_REQUIRED OFF)
add_compile_options(
  $<$<COMPILE_LANGUAGE:CXX>:-std=c++2b>
  -Wall -Wextra -Wno-missing-field-initializers
  -fno-strict-aliasing)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# The test build (and the sanitizer build, which is one) fails on any warning: the tree compiles
# without one, and a new one is a fault to mend, not a line to scroll past. A release build
# keeps them warnings, so a newer compiler's new warnings never stop an install.
if(TOVRANE_TEST_BUILD)
  add_compile_options(-Werror)
endif()

# TOVRANE_SANITIZE: AddressSanitizer and UndefinedBehaviorSanitizer over all of our code (the test
# command builds the unit tests this way too). A sanitizer's first report ends the program.
option(TOVRANE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(TOVRANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # The instrumentation confuses g++ 12's flow analysis into "may be used uninitialized" on
  # std::optional and std::regex internals that the plain builds compile without a word.
  add_compile_options(-Wno-maybe-uninitialized)
endif()
# The test builds link about a hundred test programs against the program's libraries: mold links
# each in a fraction of the time of the default linker. Release builds keep the default one.
if(TOVRANE_TEST_BUILD)
  find_program(TOVRANE_MOLD mold)
  if(TOVRANE_MOLD)
    add_link_options(-fuse-ld=mold)
  endif()
endif()
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# tovrane_compile_in_batches(TARGET)
# A library's or a test program's sources compile in batches of eight, each batch one
# translation unit (a unity build): they share most of their headers (GLib, JSON, fmt,
# GoogleTest), which a batch then reads and instantiates once instead of eight times; a fresh
# build takes about two thirds of the time. Names private to a source file must therefore be
# unique within its target, since a change of the file list regroups the batches; a file that
# cannot keep to that is marked SKIP_UNITY_BUILD_INCLUSION and compiles alone. The build checks
# that rule (cmake/check_private_names.py, with universal-ctags): a name defined privately in two
# batched files of one target fails the build, whichever batches they fall in today.
find_program(TOVRANE_CTAGS ctags)
# Debian's own python3 before any other on the PATH: a version manager's shim in front of it
# takes a second and a half of processor time to start, once per target and build.
find_program(TOVRANE_PYTHON3 python3 HINTS /usr/bin)
function(tovrane_compile_in_batches target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(TOVRANE_CTAGS AND TOVRANE_PYTHON3)
    # Deferred to the end of the folder's list file, once every source's properties are set.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL tovrane_check_private_names [[${target}]])")
  elseif(TOVRANE_TEST_BUILD)
    message(FATAL_ERROR "The test build checks private names with universal-ctags and python3")
  endif()
endfunction()

function(tovrane_check_private_names target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(batched)
  foreach(source IN LISTS sources)
    get_source_file_property(alone ${source} SKIP_UNITY_BUILD_INCLUSION)
    if(source MATCHES "\\.(cpp|cc)$" AND NOT alone)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
      list(APPEND batched ${source})
    endif()
  endforeach()
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.private-names)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${TOVRANE_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/check_private_names.py ${stamp} ${batched}
    DEPENDS ${batched} ${PROJECT_SOURCE_DIR}/cmake/check_private_names.py
    COMMENT "Checking that the private names of ${target} are unique" VERBATIM)
  add_custom_target(${target}_private_names DEPENDS ${stamp})
  add_dependencies(${target} ${target}_private_names)
endfunction()

# Every test labelled "unit": `cmake --build DIR --target unit_tests` builds only those (the
# sanitizer build of the test command).
add_custom_target(unit_tests)

# tovrane_add_test(NAME SOURCES ... LIBS ... LABELS ... [OWN_NETWORK] [OWN_DISPLAY] [SHARDS N]
#                  [TIMEOUT SECONDS] [COST SECONDS] [PROPERTIES ...])
# One GoogleTest executable registered with CTest under the given labels. OWN_NETWORK runs it
# in a network namespace of its own (scripts/in-netns.sh): tests that use the local web server's
# port 3415 never meet a server of the machine they run on, nor each other, so they run in
# parallel. Where no namespace can be made the test is reported skipped. OWN_DISPLAY gives it an
# X display of its own (scripts/own-display.sh): a test that drives the keyboard, the pointer,
# the clipboard or dialogs then meets no other test's window. SHARDS N registers the program as N
# tests, NAME-1 to NAME-N, each running every Nth of its test cases (GoogleTest's sharding): a
# program whose cases each run the real program for a while then runs them side by side, and
# each shard's TIMEOUT covers its own cases rather than all of them one after the other. COST is
# about how long the test (each shard) runs: CTest starts the costly ones first, so that a run on
# a fresh machine, which has no times of an earlier run, does not end on a long test started last.
# Without a TIMEOUT, a test has 1200 s, a bound only a hung test reaches.
function(tovrane_add_test name)
  cmake_parse_arguments(T "OWN_NETWORK;OWN_DISPLAY" "TIMEOUT;SHARDS;COST" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tovrane_compile_in_batches(${name})
  # The test sources themselves are checks, not shipped code: at -O1 they compile much faster.
  # The code under test, in its libraries, keeps the build's level. The sanitizer build compiles
  # everything at its own level.
  if(NOT TOVRANE_SANITIZE)
    target_compile_options(${name} PRIVATE -O1)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support GTest::gtest GTest::gtest_main Threads::Threads)
  # A test's waits give up after their hang guard (5 minutes, tests/support/wait_until.hpp) and
  # say what never came; CTest's own limit lies above it, so that it is never what ends a test
  # that waited for something, and is reached by a hung test only. It also lies above what a
  # passing test takes on a machine loaded far past its processors: beside eight busy loops on
  # eight processors, with a whole run's tests beside it, a test of a minute took ten.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 1200)
  endif()
  if(T_COST)
    list(APPEND T_PROPERTIES COST ${T_COST})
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
  if("unit" IN_LIST T_LABELS)
    add_dependencies(unit_tests ${name})
  endif()
  set(environment "TOVRANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};TOVRANE_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(NOT T_SHARDS)
    add_test(NAME ${name} COMMAND ${command})
    set_tests_properties(${name} PROPERTIES ${skip} LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "${environment}" ${T_PROPERTIES})
    return()
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    add_test(NAME ${name}-${number} COMMAND ${command})
    set_tests_properties(${name}-${number} PROPERTIES ${skip} LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "${environment};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${index}"
      ${T_PROPERTIES})
  endforeach()
endfunction()
