// What the desktop program keeps of one recording run of the meeting helper for diagnosis:
// the helper's start-up stages, the run's first failure with its start-up trace, the two
// records the helper leaves in the archive folder (`terminal.json`, `tracks.json`) and the
// failure record the desktop program leaves there itself (`host-failure-<pid>.json`). Each
// record has two JSON forms: text with its keys in member order (stop results, the failure
// record) and a generic value whose keys are sorted (error objects sent to pages).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol.hpp"

namespace meeting_media_host {

// Why an archive record could not be read.
enum class MetadataReadError { missing, oversized, parse_error, io_error };
std::string_view metadata_error_word(MetadataReadError error);

struct StartupStage {
  std::string stage;  // 1 to 48 of [0-9a-z_]
  std::uint64_t elapsed_ms = 0;
  bool operator==(const StartupStage&) const = default;
};

struct StartupTrace {
  std::string stage = "spawned";  // the last recorded stage
  std::uint64_t elapsed_ms = 0;
  std::vector<StartupStage> stages;
  std::vector<std::string> warnings;  // left out of the JSON when empty
  bool operator==(const StartupTrace&) const = default;
};

// The first failure of a run.
struct Failure {
  std::string kind;
  std::string message;  // at most 16,384 characters
  std::optional<StartupTrace> startup;
  bool operator==(const Failure&) const = default;
};

// The helper's terminal record, as the line protocol decodes it.
using WorkerTerminal = worker::State;

// The archive's `tracks.json` as this program reads it.
struct TrackMetadata {
  std::vector<std::optional<std::uint64_t>> offsets;
  std::optional<double> relative_drift_ppm;
};

// What the archive folder told after the helper's exit; each `*_error` is set exactly when its
// record is absent.
struct NativeDiagnostics {
  std::optional<WorkerTerminal> terminal;
  std::optional<TrackMetadata> tracks;
  std::optional<MetadataReadError> terminal_error;
  std::optional<MetadataReadError> tracks_error;
};

// Largest archive record read, in bytes.
inline constexpr std::size_t MAX_ARCHIVE_RECORD = 16384;

// Decodes `tracks.json` (exactly one JSON value by the strict reader's rules): keys in any
// order, unknown keys ignored, a value of the wrong type or range refused, and an array of the
// members in declaration order accepted in place of the object. `terminal.json` is decoded by
// the line protocol's `worker::decode_terminal`.
std::optional<TrackMetadata> decode_tracks(std::string_view bytes);

// Reads `terminal.json` and `tracks.json` of `archive`. Each file is opened without blocking
// and refused unless it is a regular file (a FIFO there must not hang the caller), and read to
// at most MAX_ARCHIVE_RECORD + 1 bytes.
NativeDiagnostics read_archive_records(const std::filesystem::path& archive);

// Writes `<folder>/host-failure-<pid>.json`, created new (never replacing a file) with mode
// 0666 less the umask, flushed before it is closed. A record that could not be written or
// flushed whole is removed again; errors are not reported.
void persist_failure(const std::filesystem::path& folder, std::uint32_t pid, const Failure& failure);

// Text forms: compact, keys in member order.
std::string to_text(const StartupStage& stage);
std::string to_text(const StartupTrace& trace);
std::string to_text(const WorkerTerminal& terminal);
std::string to_text(const TrackMetadata& tracks);
std::string to_text(const NativeDiagnostics& diagnostics);
// The failure record's content: `kind`, `message`, then `startup` when there is a trace.
std::string failure_record_text(const Failure& failure);

// Value forms: the same keys and values as generic JSON (object keys sorted).
nlohmann::json to_value(const StartupStage& stage);
nlohmann::json to_value(const StartupTrace& trace);
nlohmann::json to_value(const WorkerTerminal& terminal);
nlohmann::json to_value(const TrackMetadata& tracks);
nlohmann::json to_value(const NativeDiagnostics& diagnostics);

}  // namespace meeting_media_host
