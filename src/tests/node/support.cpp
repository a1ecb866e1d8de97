/*
 * Finds the source and build folders and sets up the on-disk pieces the node tests run against. An
 * environment variable, when set, wins over the built-in default.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace nodetest {
namespace fs = std::filesystem;

fs::path source_dir() {
  const char* dir = std::getenv("TOVRANE_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::path(TOVRANE_SOURCE_DIR);
}

fs::path binary_dir() {
  const char* dir = std::getenv("TOVRANE_BINARY_DIR");
  return dir ? fs::path(dir) : fs::current_path();
}

fs::path make_fake_node(const fs::path& dir, const std::string& version) {
  fs::create_directories(dir / "bin");
  fs::path node = dir / "bin" / "node";
  fs::copy_file(FAKE_NODE_PATH, node, fs::copy_options::overwrite_existing);
  // A version file left by an earlier call in the same folder stays when version is empty.
  if (!version.empty()) write_file(node.string() + ".version", version + "\n");
  return node;
}

fs::path real_node() {
  fs::path node = binary_dir() / "node-runtime" / "bin" / "node";
  // ADD_FAILURE marks the test as failed but does not end it, so the missing path is still
  // returned.
  if (!fs::exists(node))
    ADD_FAILURE() << "Node.js 22 is not staged at " << node << "; run scripts/test.d/node-runtime.sh <build>";
  return node;
}

fs::path make_resources(const fs::path& dir) {
  fs::path res = dir / "resources";
  fs::create_directories(res / "_up_" / ".next");
  // Throws if the link already exists, so use a fresh folder per call.
  fs::create_directory_symlink(source_dir() / "tests" / "fixtures" / "server",
                               res / "_up_" / ".next" / "standalone");
  return res;
}

void write_file(const fs::path& path, const std::string& content) {
  // The parent folder must exist already.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace nodetest
