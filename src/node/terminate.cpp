#include "node/terminate.hpp"

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace node {

namespace {
std::atomic<std::int64_t> term_grace_ms{500};
}  // namespace

std::chrono::milliseconds term_grace() {
  return std::chrono::milliseconds(term_grace_ms.load());
}

void signal_child_and_group(process::Child& child, int signal) {
  (void)child.kill_group(signal);
  (void)child.kill(signal);
}

void terminate(const SignalChild& signal, Termination how) {
  if (how == Termination::Graceful) {
    if (!signal(SIGTERM)) return;
    std::this_thread::sleep_for(term_grace());
  }
  (void)signal(SIGKILL);
}

void terminate(process::Child& child, Termination how) {
  terminate(
      [&child](int signal) {
        signal_child_and_group(child, signal);
        return true;
      },
      how);
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_term_grace(std::chrono::milliseconds grace) {
  term_grace_ms = grace.count();
}
}  // namespace testing
#endif

}  // namespace node
