// Bodies of the updater's page commands as the command table calls them (install and relaunch
// bodies in install_commands.cpp).
#pragma once

#include "commands/table.hpp"

namespace update::bind {

using commands::Args;
using commands::Context;
using commands::Outcome;

Outcome check_for_update(const Context&, const Args&);
Outcome start_update_download(const Context&, const Args&);
Outcome poll_update_download_progress(const Context&, const Args&);
Outcome abort_update_download(const Context&, const Args&);

// Installing the downloaded update, the relaunch-error record, and the three restart commands
// (`restart_for_update`, `restart_app`, `relaunch_app`), which share one body.
Outcome finish_update_download(const Context&, const Args&);
Outcome consume_relaunch_error(const Context&, const Args&);
Outcome request_relaunch(const Context&, const Args&);

}  // namespace update::bind
