// Bodies of the local web server's page commands as the command table calls them.
#pragma once

#include "commands/table.hpp"

namespace node::bind {

using commands::Args;
using commands::Context;
using commands::Outcome;

Outcome get_server_status(const Context&, const Args&);
Outcome restart_server(const Context&, const Args&);

}  // namespace node::bind
