// Every way the web server's Node.js child is stopped: the orderly stop, the exit clean-up's
// stop, the panic hook's non-blocking stop, the stop of a failed start attempt, and the
// `restart_server` command (an orderly stop, then a start).
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace node {

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// The grace a stopped server's process group has between SIGTERM and SIGKILL (500 ms).
void set_term_grace(std::chrono::milliseconds grace);
}  // namespace testing
#endif

// Whether the server this app started is the one running: it answered as ours and its child
// still runs. Only then may the exit clean-up talk to the port.
bool started_server_is_running();

// Body of the page command `restart_server`.
std::expected<void, std::string> restart_server();

// The orderly stop: terminates the child's process group and frees port 3415. A second stop
// while one runs returns at once.
void cleanup_nodejs_process();
// The stop of the exit clean-up: no child is launched any more, a stop that is running is waited
// for instead of skipped, and then whatever the slot holds is stopped, so the server's group
// never outlives the program. A runtime download in progress loses its folder at once.
void cleanup_nodejs_process_for_exit();
// The non-blocking stop of the process failure hook.
void cleanup_nodejs_process_from_panic_hook();
// Stops the child of a failed start attempt; the child stays in the slot for its monitor.
void terminate_failed_startup_child();

}  // namespace node
