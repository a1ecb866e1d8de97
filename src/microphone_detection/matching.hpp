// What the detector makes of the audio-input users the platform reports: its own processes and
// monitor sources are dropped, the rest are matched against the allow-list (first match wins)
// into calls, one per application and pid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "microphone_detection/allowlist.hpp"

namespace microphone_detection {

// One process using audio input. The names are looked at in this order: executable name,
// bundle id (PulseAudio's application.id), application name.
struct RawMicrophoneUse {
  std::string source;
  std::optional<std::string> executable_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> application_name;
  std::int32_t pid = 0;
};

struct DetectedCall {
  std::string call_key;  // "{applicationId}:{pid}"
  std::string application_id;
  std::string display_name_key;
  std::string display_name_en;
  std::string display_name_zh;
  bool allowlisted = true;
  std::uint32_t pid = 0;
  std::string source;
};

nlohmann::ordered_json to_json(const DetectedCall& call);

bool is_monitor_source(std::string_view source);
bool is_own_process(const std::optional<std::string>& executable_name,
                    const std::optional<std::string>& bundle_id,
                    const std::optional<std::string>& application_name, std::int32_t pid,
                    std::int32_t own_pid);

// The calls of one enumeration, in enumeration order.
std::vector<DetectedCall> match_calls(const std::vector<RawMicrophoneUse>& uses,
                                      const std::vector<CallApplicationDefinition>& definitions,
                                      std::int32_t own_pid);

}  // namespace microphone_detection
