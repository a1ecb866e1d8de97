// UserFolders: a home, a runtime and a cache folder of the test's own, for runs of the program
// or of the command driver with a private home (several runs may share them, or the test
// prepares the home before a run). Removed with the object, once every process with that home
// has ended: what a run leaves for a moment (the web processes of the command driver's pages, a
// launch through the desktop) would otherwise write into the home after it was removed.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

struct UserFolders {
  explicit UserFolders(std::string_view home_prefix = "tovrane-home") : home_folder(home_prefix) {}
  ~UserFolders() { end_processes_with_variable("HOME", home().string()); }
  const std::filesystem::path& home() const { return home_folder.path(); }
  const std::filesystem::path& runtime() const { return runtime_folder.path(); }
  const std::filesystem::path& cache() const { return cache_folder.path(); }
  // The program's own folder in the home.
  std::filesystem::path app_root() const { return home() / ".tovrane"; }

  TempDir home_folder;
  TempDir runtime_folder{"tovrane-run"};
  TempDir cache_folder{"tovrane-cache"};
};

}  // namespace test_support
