// The one way this subsystem stops a child that leads a process group of its own (the web
// server, the database migration): gracefully (SIGTERM, a grace period, then SIGKILL) or
// forcefully (SIGKILL at once), always to the group and to the child itself.
#pragma once

#include <chrono>
#include <functional>

#include "base/process.hpp"

namespace node {

enum class Termination { Graceful, Forceful };

// Sends `signal` to the child's process group and to the child. The signals go through the
// child's handle, so a child that was already reaped is never signalled by its (possibly
// reused) process id.
void signal_child_and_group(process::Child& child, int signal);

// Reaches the child being stopped for one signal: sends it (`signal_child_and_group`) and
// answers true, or answers false when that child is no longer there to stop.
using SignalChild = std::function<bool(int signal)>;

// Stops a child that `signal` reaches afresh for each signal, so a caller that finds the child
// under a lock holds that lock only while it signals, never during the grace period.
void terminate(const SignalChild& signal, Termination how);
// Stops a child the caller holds. Neither form waits for the child: its owner reaps it.
void terminate(process::Child& child, Termination how);

// The grace period between SIGTERM and SIGKILL: 500 ms.
std::chrono::milliseconds term_grace();
#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_term_grace(std::chrono::milliseconds grace);
}
#endif

}  // namespace node
