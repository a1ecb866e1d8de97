/*
 * Answers with the path in RECORDED when one is set, and otherwise with what sys::own_executable
 * gives. The mutex guards RECORDED alone and is released before that call is made.
 */
#include "update/install/running_executable.hpp"

#include <mutex>
#include <optional>

#include "common/own_executable.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

std::mutex RECORDED_LOCK;
std::optional<fs::path> RECORDED;

}  // namespace

void record_running_executable() {
  (void)sys::own_executable();
}

std::expected<fs::path, std::string> running_executable() {
  {
    std::lock_guard lock(RECORDED_LOCK);
    if (RECORDED) return *RECORDED;
  }
  return sys::own_executable();
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_running_executable(const fs::path& executable) {
  std::lock_guard lock(RECORDED_LOCK);
  RECORDED = executable;
}
}  // namespace testing
#endif

}  // namespace update
