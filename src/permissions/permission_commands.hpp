// Page command bodies of the permission commands, as the command table calls them.
#pragma once

#include "commands/table.hpp"

namespace permissions::bind {

using commands::Args;
using commands::Context;
using commands::Outcome;

Outcome check_system_permissions(const Context&, const Args&);
Outcome request_folder_access(const Context&, const Args&);
Outcome request_microphone_access(const Context&, const Args&);
Outcome request_system_audio_access(const Context&, const Args&);
Outcome request_notification_access(const Context&, const Args&);
Outcome request_accessibility_access(const Context&, const Args&);
Outcome request_screen_recording_access(const Context&, const Args&);
Outcome reset_tcc_permission(const Context&, const Args&);
Outcome open_system_settings(const Context&, const Args&);

}  // namespace permissions::bind
