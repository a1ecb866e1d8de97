// Bodies of the program's own page commands as the command table calls them: token, pending
// usage, start-up metrics, the application information and the exit handshake.
#pragma once

#include "commands/table.hpp"

namespace app::bind {

using commands::Args;
using commands::Context;
using commands::Outcome;

// Token, pending usage, start-up metrics and application information.
Outcome save_token(const Context&, const Args&);
Outcome load_token(const Context&, const Args&);
Outcome delete_token(const Context&, const Args&);
Outcome get_host_os(const Context&, const Args&);
Outcome get_app_info(const Context&, const Args&);
Outcome read_pending_usage(const Context&, const Args&);
Outcome save_pending_usage(const Context&, const Args&);
Outcome read_startup_metrics(const Context&, const Args&);
Outcome clear_startup_metrics(const Context&, const Args&);
Outcome read_startup_timeline(const Context&, const Args&);

// The exit handshake.
Outcome confirm_usage_flush(const Context&, const Args&);

}  // namespace app::bind
