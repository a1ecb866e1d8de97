/*
 * Builds recording errors and turns them, with their gap summaries, into JSON. The factories set
 * the cause and message, later code may fill the optional parts, and `to_value` writes only the
 * parts that are set.
 */
#include "meeting_audio/audio_error.hpp"

#include <array>

namespace meeting_audio {

namespace {

// Indexed by the numeric value of `AudioCause`, so the words must stay in the enum's order and
// number; `permission`, for example, is value 5 and the sixth word.
constexpr std::array<std::string_view, 13> CAUSE_WORDS{
    "consumer_stall", "device_lost",         "owner_heartbeat", "format_churn",     "wav_size_limit",
    "permission",     "clock_discontinuity", "worker_panic",    "audio_processing", "archive_io",
    "invalid_audio",  "native_ipc",          "internal",
};

bool has_xruns(const GapSummary& gaps) {
  return gaps.xruns.microphone != 0 || gaps.xruns.system != 0;
}

}  // namespace

std::string_view cause_word(AudioCause cause) {
  return CAUSE_WORDS[static_cast<std::size_t>(cause)];
}

nlohmann::json to_value(const GapSummary& gaps) {
  // Converting the ordered record to plain `json` is what sorts the keys, so both forms share one
  // set of rules for omitted fields.
  return nlohmann::json(to_record(gaps));
}

nlohmann::ordered_json to_record(const GapSummary& gaps) {
  nlohmann::ordered_json out;
  out["count"] = gaps.count;
  out["totalLostMs"] = gaps.totalLostMs;
  out["longestGapMs"] = gaps.longestGapMs;
  // One non-zero count writes both: microphone 0 and system 3 give an `xruns` object that includes
  // the 0.
  if (has_xruns(gaps)) {
    out["xruns"] = {{"microphone", gaps.xruns.microphone}, {"system", gaps.xruns.system}};
  }
  if (gaps.qualityWarnings != 0) out["qualityWarnings"] = gaps.qualityWarnings;
  return out;
}

AudioError AudioError::make(AudioCause cause, std::string message) {
  AudioError error;
  error.cause = cause;
  error.message = std::move(message);
  return error;
}

AudioError AudioError::internal(std::string description) {
  return make(AudioCause::internal, std::move(description));
}

AudioError AudioError::poisoned() {
  return make(AudioCause::internal, std::string(POISONED_LOCK));
}

nlohmann::json AudioError::to_value() const {
  nlohmann::json out = nlohmann::json::object();
  out["cause"] = std::string(cause_word(cause));
  out["message"] = message;
  out["name"] = name;
  // The namespace is spelled out because the member `to_value` hides the free function of the same
  // name.
  if (gaps) out["gaps"] = meeting_audio::to_value(*gaps);
  if (nativeDiagnostics) out["nativeDiagnostics"] = *nativeDiagnostics;
  if (failureKind) out["failureKind"] = *failureKind;
  if (startup) out["startup"] = *startup;
  return out;
}

void add_startup_notes(AudioError& error, const std::vector<std::string>& notes) {
  if (!error.startup || !error.startup->is_object()) return;
  nlohmann::json& trace = *error.startup;
  for (const std::string& note : notes) {
    // Counted again for each note, since the previous pass may have added one. With 11 warnings
    // held and three notes given, the first is appended and the other two are dropped.
    const std::size_t held =
        trace.contains("warnings") && trace["warnings"].is_array() ? trace["warnings"].size() : 0;
    if (held >= MAX_STARTUP_WARNINGS) return;
    // A missing key is created as null here and becomes an array on the first push, so an empty
    // `notes` list leaves no `warnings` key behind.
    trace["warnings"].push_back(note);
  }
}

}  // namespace meeting_audio
