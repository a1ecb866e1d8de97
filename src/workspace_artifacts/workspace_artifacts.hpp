// The user-facing files of one chat's session folder (<app root>/sessions/<chat id>): a walk
// that leaves out hidden entries, dependency and cache folders, by-products, links leading out
// of the folder and unlisted types, newest first. The walk goes from folder descriptor to
// folder descriptor, never following a link into a folder, so its time grows with the number
// of entries and its memory with the files it keeps, not with their depth; a link is kept only
// when its target lies inside the session folder. An entry whose relative path would be longer
// than the system takes (PATH_MAX) is left out, with everything below it. Ids that become path
// segments are checked first: "." is refused like "..", and NUL and control characters too,
// since they would cut or disguise a path.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace workspace_artifacts {

struct WorkspaceEntry {
  std::string name;
  std::string relative_path;
  std::optional<std::string> extension;  // lower-case; regular files only
  std::int64_t modified_sec = 0;         // links followed; 0 (the epoch) when unknown
  std::int64_t modified_nsec = 0;
  std::uint64_t size = 0;
  bool temporary = false;  // a folder of its relative path, or the file itself, is named "temp" in any case
  bool renamed = false;    // a name of its relative path was not UTF-8 and reads differently
};

struct WorkspaceArtifact {
  std::string id;
  std::string name;
  std::string type;
  std::string path;
  std::uint64_t created_at = 0;
  std::uint64_t modified_at = 0;
  std::uint64_t size = 0;
  std::string kind;
  bool is_temporary = false;
};

nlohmann::ordered_json to_json(const WorkspaceArtifact& artifact);

// The command's blocking body.
std::expected<std::vector<WorkspaceArtifact>, std::string> list_workspace_artifacts(
    std::string_view chat_id, const std::optional<std::vector<std::string>>& execution_ids,
    bool include_temporary);

// Appends the files (links followed) of `folder` and of its sub-folders, in walk order;
// folders themselves are walked, not kept, and unreadable parts are left out. Never fails.
// A deque, so that a growing listing never moves the entries it holds.
void collect_workspace_entries(const std::filesystem::path& root, const std::filesystem::path& folder,
                               const std::string& prefix, std::deque<WorkspaceEntry>& out);

bool is_safe_path_segment(std::string_view text);
bool is_temporary_workspace_path(std::string_view relative_path);
bool should_include_for_execution_scope(std::string_view relative_path, const std::vector<std::string>& ids);

// Milliseconds since the epoch: 0 before it, the largest value when it does not fit.
std::uint64_t millis_since_epoch(std::int64_t sec, std::int64_t nsec);

}  // namespace workspace_artifacts
