// Body of the page command `send_notification` as the command table calls it.
#pragma once

#include "commands/table.hpp"

namespace notify::bind {

using commands::Args;
using commands::Context;
using commands::Outcome;

Outcome send_notification(const Context&, const Args&);

}  // namespace notify::bind
