// Values of the recording mode that tests change. The setters exist in test builds only; in a
// release build each value is a constant.
#pragma once

#include <chrono>

namespace worker {

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// The control loop hangs once for `hang` after the first frames (while the other threads run
// on), so tests see the watchdog end it.
void set_loop_hang(std::chrono::milliseconds hang);
}  // namespace testing

std::chrono::milliseconds loop_hang();
#else
constexpr std::chrono::milliseconds loop_hang() {
  return std::chrono::milliseconds::zero();
}
#endif

}  // namespace worker
