// The version record of an install folder: "share/com.tovrane.app/VERSION", one semantic version
// (what `cmake --install` writes). Inside a verified image it is covered by the signature, unlike
// the image's file name; an update is installed only when it is newer than what it replaces.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace update {

inline constexpr const char* VERSION_RECORD = "share/com.tovrane.app/VERSION";

// The trimmed text of the version record of the tree `tree`, read without following links.
// Error: the reason ("No such file or directory", ...).
std::expected<std::string, std::string> read_version_record_at(int tree);

// Nothing when the tree `tree`'s version record names a version newer than `running` and, when
// given, newer than `installed` (the record of the tree it would replace); otherwise why not
// ("Version 0.6.10 is not newer than the running version 0.6.17", "Version 0.6.18 is not newer
// than the installed version 0.6.18", "The update has no version record: ...", ...).
std::expected<void, std::string> check_tree_is_newer(int tree, std::string_view running,
                                                     const std::optional<std::string>& installed = {});

}  // namespace update
