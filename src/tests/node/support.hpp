// Fixtures of the Node.js runtime and launch tests.
#pragma once

#include <filesystem>
#include <string>

#include "../unit/capture.hpp"

namespace nodetest {

std::filesystem::path source_dir();
std::filesystem::path binary_dir();

// A copy of the fake Node.js binary at <dir>/bin/node answering --version with `version`
// (no version file when empty).
std::filesystem::path make_fake_node(const std::filesystem::path& dir, const std::string& version);

// The real Node.js 22 that the test hook staged.
std::filesystem::path real_node();

// A resource folder whose standalone folder is the stand-in server.
std::filesystem::path make_resources(const std::filesystem::path& dir);

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

}  // namespace nodetest
