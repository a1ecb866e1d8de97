// tovrane-apply-update NEW_TREE INSTALL_FOLDER: replaces an install folder by a new tree, for
// when the folder's parent is not writable by the user and the copy runs through pkexec. It
// takes its two paths as arguments only (no shell), accepts only trees of the install-folder
// shape, and prints the reason of a failure on standard error (exit status 1).
#include <cstdio>
#include <filesystem>

#include "update/install_tree.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s NEW_TREE INSTALL_FOLDER\n", argc > 0 ? argv[0] : "tovrane-apply-update");
    return 2;
  }
  auto replaced =
      update::replace_install_folder(std::filesystem::path(argv[1]), std::filesystem::path(argv[2]));
  if (!replaced) {
    std::fprintf(stderr, "%s\n", replaced.error().c_str());
    return 1;
  }
  return 0;
}
