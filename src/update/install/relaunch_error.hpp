// The record of a failed relaunch: written on the way out when the new instance could not be
// started, read (and deleted) by the pages after the next start. One small JSON file,
// "update_relaunch_error.json" in the data folder, 0600 from creation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace update {

struct RelaunchErrorRecord {
  std::string error;
  std::uint64_t failed_at_ms = 0;
};

nlohmann::ordered_json to_json(const RelaunchErrorRecord& record);

std::filesystem::path relaunch_error_path();

// Stores {error: the text cut to 500 bytes, failed_at_ms: now}, replacing an older record.
// Never fails its caller: a failure is printed as "⚠️  Failed to persist relaunch error: {}".
void write_relaunch_error(std::string_view error);

// The stored record, deleted by this read; none when there is no file or it does not hold a
// valid record (such a file is deleted too).
std::optional<RelaunchErrorRecord> consume_relaunch_error();

}  // namespace update
