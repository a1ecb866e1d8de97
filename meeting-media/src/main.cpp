#include "cli.hpp"
#include "base/startup.hpp"
#include "base/std_fds.hpp"

int main(int argc, char** argv) {
  if (auto held = std_fds::reserve(); !held) return startup::report_failure(held.error());
  return cli::main(argc, argv);
}
