// The error object of the start, stop and poll commands of meeting recording: a failure class
// (`AudioCause`, one lower-case word), a message, the fixed name "NativeRecordingError" and,
// when known, the capture gaps, the helper's native diagnostics, the supervisor's failure kind
// and the helper's start-up trace. Pages receive it as a JSON value whose objects list their
// keys in byte-wise sorted order; a `GapSummary` inside a successful result is written in
// declaration order instead. Building and serialising never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace meeting_audio {

// Declaration order is part of the vocabulary the pages understand; the desktop program builds
// only consumer_stall, permission, audio_processing, archive_io, native_ipc and internal.
enum class AudioCause : std::uint8_t {
  consumer_stall,
  device_lost,
  owner_heartbeat,
  format_churn,
  wav_size_limit,
  permission,
  clock_discontinuity,
  worker_panic,
  audio_processing,
  archive_io,
  invalid_audio,
  native_ipc,
  internal,
};

std::string_view cause_word(AudioCause cause);

struct XrunSummary {
  std::uint64_t microphone = 0;
  std::uint64_t system = 0;
};

struct GapSummary {
  std::uint64_t count = 0;
  std::uint64_t totalLostMs = 0;
  std::uint64_t longestGapMs = 0;
  XrunSummary xruns;                  // written only when either count is not 0
  std::uint64_t qualityWarnings = 0;  // written only when not 0
};

// Value form (sorted keys) and text form (declaration order) of a gap summary.
nlohmann::json to_value(const GapSummary& gaps);
nlohmann::ordered_json to_record(const GapSummary& gaps);

inline constexpr std::string_view POISONED_LOCK = "poisoned lock: another task failed inside";

struct AudioError {
  AudioCause cause = AudioCause::internal;
  std::string message;
  std::string name = "NativeRecordingError";
  std::optional<GapSummary> gaps;
  // The helper's native diagnostics and start-up trace, kept in their value form (objects with
  // sorted keys), which is the only form an error ever leaves in. The trace's `warnings` key is
  // present only when it holds at least one warning.
  std::optional<nlohmann::json> nativeDiagnostics;
  std::optional<std::string> failureKind;
  std::optional<nlohmann::json> startup;

  static AudioError make(AudioCause cause, std::string message);
  // A blocking task that failed instead of returning, described by the runtime's text.
  static AudioError internal(std::string description);
  // The slot lock was left poisoned by a failed holder.
  static AudioError poisoned();

  // The rejection value the page receives: every object's keys sorted byte-wise.
  nlohmann::json to_value() const;
};

// Appends `notes` to the error's start-up warnings, in order, never past 12 warnings; an error
// without a start-up trace keeps none of them.
void add_startup_notes(AudioError& error, const std::vector<std::string>& notes);

inline constexpr std::size_t MAX_STARTUP_WARNINGS = 12;

}  // namespace meeting_audio
