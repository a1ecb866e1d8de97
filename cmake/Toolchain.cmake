# Language level and warnings for all of our own code.
set(CMAKE_CXX_STANDARD_REQUIRED OFF)
add_compile_options(
  $<$<COMPILE_LANGUAGE:CXX>:-std=c++2b>
  -Wall -Wextra -Wno-missing-field-initializers
  -fno-strict-aliasing)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# tovrane_add_test(NAME SOURCES ... LIBS ... LABELS ... [PROPERTIES ...])
# One GoogleTest executable registered with CTest under the given labels.
function(tovrane_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if("port3415" IN_LIST T_PROPERTIES)
    # Tests on port 3415 start with the port freed of anything an earlier test left behind.
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-free-port.sh 3415
             $<TARGET_FILE:${name}> --gtest_color=no)
  else()
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TOVRANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};TOVRANE_BINARY_DIR=${PROJECT_BINARY_DIR}"
    ${T_PROPERTIES})
endfunction()
