/*
 * Bridges page commands to the subsystem, ignoring context and arguments and turning the status
 * record or restart result into an Outcome.
 */
#include "node/server_commands.hpp"

#include "commands/answer.hpp"
#include "node/status.hpp"
#include "node/supervisor.hpp"

namespace node::bind {

Outcome get_server_status(const Context&, const Args&) {
  return node::to_json(node::get_server_status());
}
Outcome restart_server(const Context&, const Args&) {
  return commands::answer(node::restart_server());
}

}  // namespace node::bind
