/*
 * Keeps the grace period as an atomic millisecond count, so that a test can change it while other
 * threads read it.
 */
#include "node/terminate.hpp"

#include <atomic>
#include <cstdint>

namespace node {

namespace {
std::atomic<std::int64_t> term_grace_ms{500};
}  // namespace

std::chrono::milliseconds term_grace() {
  return std::chrono::milliseconds(term_grace_ms.load());
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_term_grace(std::chrono::milliseconds grace) {
  term_grace_ms = grace.count();
}
}  // namespace testing
#endif

}  // namespace node
