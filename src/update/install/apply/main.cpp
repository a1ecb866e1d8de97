// tovrane-apply-update SIGNATURE INSTALL_FOLDER < IMAGE: installs a signed update image over a
// root-owned install folder, run as root through pkexec when the user cannot write the folder's
// parent. The image comes as standard input, opened by the user; SIGNATURE is its Ed25519
// signature in 128 hexadecimal digits. No shell reads the arguments; everything is checked here
// (see apply.hpp), and the reason of a failure is printed on standard error (exit status 1).
// After an install, what the old tree held besides the program is named on standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/folder_tree.hpp"
#include "common/unique_fd.hpp"
#include "common/write_all.hpp"
#include "update/install/apply/apply.hpp"
#include "update/install/replace_folder.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SIGNATURE INSTALL_FOLDER < IMAGE\n",
                 argc > 0 ? argv[0] : "tovrane-apply-update");
    return 2;
  }
#ifdef TOVRANE_TEST_BUILD
  // Test builds play a file written into the install folder after its last check: the file
  // "bin/<name>" named here, created just before the exchange.
  if (const char* late = std::getenv("TOVRANE_TEST_LATE_BIN_FILE");
      late && *late && std::string_view(late).find('/') == std::string_view::npos) {
    update::testing::set_before_exchange([name = std::string(late)](int installed) {
      auto bin = folder_tree::open_at(installed, "bin");
      if (!bin) return;
      sys::UniqueFd file(
          ::openat(bin->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (file) (void)sys::write_all(file.get(), "x\n");
    });
  }
#endif
  auto applied = update::apply::apply_update(STDIN_FILENO, argv[1], std::filesystem::path(argv[2]));
  if (!applied) {
    std::fprintf(stderr, "%s\n", applied.error().c_str());
    return 1;
  }
  if (*applied) std::printf("%s\n", (*applied)->c_str());
  return 0;
}
