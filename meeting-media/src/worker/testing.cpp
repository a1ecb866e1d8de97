// Test builds only (see CMakeLists.txt).
#include "worker/testing.hpp"

#include <atomic>
#include <cstdint>

namespace worker {
namespace {
std::atomic<std::int64_t> loop_hang_ms{0};
}  // namespace

void testing::set_loop_hang(std::chrono::milliseconds hang) {
  loop_hang_ms = hang.count();
}

std::chrono::milliseconds loop_hang() {
  return std::chrono::milliseconds(loop_hang_ms.load());
}

}  // namespace worker
