#include "permissions/permissions.hpp"

namespace permissions {

// Linux keeps no privacy database to ask; until the probes land, access is assumed.
std::expected<bool, std::string> request_microphone_access(const shell::AppHandle&) { return true; }
std::expected<bool, std::string> request_system_audio_access(const shell::AppHandle&) { return true; }

}  // namespace permissions
