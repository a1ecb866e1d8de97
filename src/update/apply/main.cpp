// tovrane-apply-update IMAGE INSTALL_FOLDER: installs a signed update image over a root-owned
// install folder, run as root through pkexec when the user cannot write the folder's parent.
// It takes its two paths as arguments only (no shell), checks everything itself (see
// apply.hpp) and prints the reason of a failure on standard error (exit status 1).
#include <cstdio>
#include <filesystem>

#include "update/apply/apply.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IMAGE INSTALL_FOLDER\n", argc > 0 ? argv[0] : "tovrane-apply-update");
    return 2;
  }
  auto applied = update::apply::apply_update(std::filesystem::path(argv[1]), std::filesystem::path(argv[2]));
  if (!applied) {
    std::fprintf(stderr, "%s\n", applied.error().c_str());
    return 1;
  }
  return 0;
}
