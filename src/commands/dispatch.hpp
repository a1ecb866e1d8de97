// The page command dispatcher: the window shell hands it every call that passed the access
// check; it finds the command in the table, decodes its arguments, runs its body inside the
// guard the table names (synchronous commands on the calling main thread, asynchronous ones on
// the blocking pool, serial ones on the pool one after another in call order) and answers the
// call exactly once.
#pragma once

#include <string_view>

#include "commands/table.hpp"
#include "shell/app.hpp"

namespace commands {

// Gives the dispatcher the application handle that bodies receive. Called once the
// application exists (the setup hook); until then bodies see a handle on no application.
void attach_app(const shell::AppHandle& app);

// True when the command is in the table with a body (the call is then answered, now or by a
// task); false leaves the call unanswered so that the shell rejects it as not found.
bool dispatch_page_command(shell::Invocation& call);

// Runs one command on the current thread and gives its answer: the resolved value, or the
// rejection value. For synchronous and asynchronous commands alike (tests and the driver).
Outcome run_command(const Row& row, std::string_view window, const nlohmann::json& args);

}  // namespace commands
