// Test-only driver for the archive steps that no one-shot mode runs on its own: sealing a
// closed fragment as the capture side does, and the durable replace of tracks.json.
//   fault_driver seal <archive> <fragment>
//   fault_driver persist <archive> <offset>...
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "archive/tracks_file.hpp"
#include "base/console.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string command = argv[1];
  const std::filesystem::path root = argv[2];
  auto owned = archive::Archive::acquire(root);
  if (!owned) return console::report_failure(owned.error());
  mm::Result<void> done;
  if (command == "seal" && argc == 4) {
    done = owned->seal_fragment(argv[3]);
  } else if (command == "persist") {
    std::vector<std::optional<std::uint64_t>> offsets;
    for (int i = 3; i < argc; ++i) offsets.emplace_back(std::strtoull(argv[i], nullptr, 10));
    done = archive::persist_tracks(root, offsets, 1.5);
  } else {
    return 2;
  }
  if (!done) return console::report_failure(done.error());
  return 0;
}
