// The program's data folders: one product folder in the home folder per region.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace storage {

// $HOME/.tovrane (".tovrane-cn" in region "cn"); error "HOME environment variable not set"
// when HOME is unset or not valid UTF-8.
std::expected<std::filesystem::path, std::string> app_root();

// Makes `root` (the app root) private: created 0700 when missing (with a missing home folder),
// narrowed to 0700 when it exists and belongs to this user. It holds the login token file, so
// no other user may list or enter it. Error: the system error text.
std::expected<void, std::string> secure_app_root(const std::filesystem::path& root);

// The data folder (app root + "data"); never fails (relative fallbacks without HOME).
std::filesystem::path get_data_dir();

// The app root computed from a given home folder (region "cn": the real app root wins). What
// the local web server (the "sidecar" of the program's texts) needs lies under it: its launch
// folders, the Node.js runtime, the browser broker's state.
std::filesystem::path sidecar_app_root(const std::filesystem::path& home);

// Creates "storage", "logs" and "memory" in the data folder; the first failure stops and is
// returned as "Failed to create directory {quoted path}: {system error}". The app root that
// holds the data folder is made private first (`secure_app_root`).
std::expected<void, std::string> init_data_dirs();

}  // namespace storage
