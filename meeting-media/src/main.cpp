/*
 * Reserves the standard descriptors before anything else, then passes the arguments to cli::main
 * and returns its status as the program's own.
 */
#include "base/console.hpp"
#include "common/std_fds.hpp"
#include "cli.hpp"
#ifdef TOVRANE_TEST_BUILD
#include "testing.hpp"
#endif

int main(int argc, char** argv) {
  if (auto held = std_fds::reserve(); !held)
    return console::report_failure(
        mm::Error::from_errno(held.error()).context("Cannot hold the standard descriptors"));
#ifdef TOVRANE_TEST_BUILD
  mm::testing::apply_environment();
#endif
  return cli::main(argc, argv);
}
