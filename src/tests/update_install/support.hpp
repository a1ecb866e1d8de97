// Fixtures of the install tests: small files, signed squashfs images made with mksquashfs and the
// fixtures' test key, and fake tools on PATH (temporary folders, the environment and waits are the
// tests' shared ones).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace install_test {
namespace fs = std::filesystem;

inline fs::path source_dir() {
  return std::getenv("TOVRANE_SOURCE_DIR");
}
inline fs::path binary_dir() {
  return std::getenv("TOVRANE_BINARY_DIR");
}

// The file's text; empty when it cannot be read (a /proc file of a process that has just ended
// fails in the middle of the read).
inline std::string read_text(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  } catch (const std::exception&) {
    return {};
  }
}

inline void write_text(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

using test_support::TempDir;
using test_support::wait_until;

// A folder that root may install into through the update copier: it and every folder above it
// belong to root and are writable by root alone (the build tree, when it is so; /tmp is
// writable by everyone). Empty when not root or there is none.
inline std::optional<fs::path> root_held_folder() {
  if (::geteuid() != 0) return std::nullopt;
  std::error_code ec;
  const fs::path folder = fs::canonical(binary_dir(), ec);
  if (ec) return std::nullopt;
  for (fs::path at = folder;; at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return std::nullopt;
    if (at == at.parent_path()) return folder;
  }
}

inline int run_shell(const std::string& command) {
  return std::system(command.c_str());
}

// Whether an install folder's update copier is the built one or a small stand-in. An image's
// copier is only copied, never run, unless a test runs the copier of a folder the image was
// installed into: the built one is tens of MB (over a hundred under the sanitizers), written,
// signed, checked and copied again for every image.
enum class Copier { built, stand_in };

// An install folder at `folder`: a stand-in program that prints `version`, the update copier in
// bin/ beside it (a copy of the built one, or a small stand-in that keeps images small), and the
// resource folder with a marker file naming `version`.
inline void make_install_folder(const fs::path& folder, const std::string& version,
                                Copier copier = Copier::built) {
  fs::create_directories(folder / "bin");
  write_text(folder / "bin/tovrane", "#!/bin/sh\necho " + version + "\n", fs::perms(0755));
  if (copier == Copier::built)
    fs::copy_file(binary_dir() / "src/tovrane-apply-update", folder / "bin/tovrane-apply-update");
  else
    write_text(folder / "bin/tovrane-apply-update", "#!/bin/sh\necho 'a stand-in copier' >&2\nexit 1\n",
               fs::perms(0755));
  write_text(folder / "share/com.tovrane.app/VERSION", version + "\n");
}

// Signs `file` with the fixtures' test key into `file`.sig.
inline void sign(const fs::path& file) {
  auto command = fmt::format("openssl pkeyutl -sign -rawin -inkey '{}' -in '{}' -out '{}.sig'",
                             (source_dir() / "tests/fixtures/update-signing/test-key.pem").string(),
                             file.string(), file.string());
  if (run_shell(command) != 0) throw std::runtime_error("signing failed: " + command);
}

// A squashfs image of the folder `stage` (its entries become the image's top level), signed.
// Nothing in it is compressed: compressing the program's own binary took 7 s of processor time
// for each image, and the installer reads either kind.
inline void make_image_of(const fs::path& stage, const fs::path& image) {
  auto command = fmt::format(
      "mksquashfs '{}' '{}' -noappend -quiet -no-progress -all-root -noI -noD -noF -noX >/dev/null",
      stage.string(), image.string());
  if (run_shell(command) != 0) throw std::runtime_error("mksquashfs failed: " + command);
  sign(image);
}

// A squashfs image whose top folder `top` holds `tree` (copied), signed.
inline void make_image(const fs::path& tree, const std::string& top, const fs::path& image,
                       const fs::path& scratch) {
  const fs::path stage = scratch / "stage";
  fs::remove_all(stage);
  fs::create_directories(stage);
  fs::copy(tree, stage / top, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  make_image_of(stage, image);
  fs::remove_all(stage);
}

// Two folders with the same files and contents.
inline bool same_tree(const fs::path& a, const fs::path& b) {
  return run_shell(fmt::format("diff -r --no-dereference '{}' '{}' >/dev/null", a.string(), b.string())) == 0;
}

}  // namespace install_test
