// Bodies of the sleep-prevention page commands as the command table calls them.
#pragma once

#include "commands/table.hpp"

namespace power::bind {

using commands::Args;
using commands::Context;
using commands::Outcome;

Outcome get_power_status(const Context&, const Args&);
Outcome set_prevent_sleep(const Context&, const Args&);

}  // namespace power::bind
