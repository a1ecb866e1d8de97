#include "base/console.hpp"
#include "base/std_fds.hpp"
#include "cli.hpp"
#ifdef TOVRANE_TEST_BUILD
#include "testing.hpp"
#endif

int main(int argc, char** argv) {
  if (auto held = std_fds::reserve(); !held) return console::report_failure(held.error());
#ifdef TOVRANE_TEST_BUILD
  mm::testing::apply_environment();
#endif
  return cli::main(argc, argv);
}
