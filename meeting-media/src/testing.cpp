// Test builds only (see CMakeLists.txt).
#include "testing.hpp"

#include <chrono>
#include <cstdlib>
#include <string>

#include "capture/sources/scripted.hpp"
#include "worker/testing.hpp"

namespace mm::testing {

void apply_environment() {
  for (const bool system : {false, true}) {
    const char* script = std::getenv(system ? "TOVRANE_TEST_SYSTEM_SOURCE" : "TOVRANE_TEST_MIC_SOURCE");
    if (script && *script) sources::testing::set_script(system, script);
  }
  if (const char* hang = std::getenv("TOVRANE_TEST_LOOP_HANG_MS"))
    worker::testing::set_loop_hang(std::chrono::milliseconds(std::strtoull(hang, nullptr, 10)));
}

}  // namespace mm::testing
