// tovrane-apply-update SIGNATURE INSTALL_FOLDER < IMAGE: installs a signed update image over a
// root-owned install folder, run as root through pkexec when the user cannot write the folder's
// parent. The image comes as standard input, opened by the user; SIGNATURE is its Ed25519
// signature in 128 hexadecimal digits. No shell reads the arguments; everything is checked here
// (see apply.hpp), and the reason of a failure is printed on standard error (exit status 1).
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "update/install/apply/apply.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SIGNATURE INSTALL_FOLDER < IMAGE\n",
                 argc > 0 ? argv[0] : "tovrane-apply-update");
    return 2;
  }
  auto applied = update::apply::apply_update(STDIN_FILENO, argv[1], std::filesystem::path(argv[2]));
  if (!applied) {
    std::fprintf(stderr, "%s\n", applied.error().c_str());
    return 1;
  }
  return 0;
}
