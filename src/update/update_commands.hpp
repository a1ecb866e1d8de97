// Bodies of the updater's page commands as the command table calls them.
#pragma once

#include "commands/table.hpp"

namespace commands::bind {

Outcome check_for_update(const Context&, const Args&);
Outcome start_update_download(const Context&, const Args&);
Outcome poll_update_download_progress(const Context&, const Args&);
Outcome abort_update_download(const Context&, const Args&);

}  // namespace commands::bind
