// The folder where the program meets later launches when its user has no runtime folder of its
// own (or the instance's went away): "/tmp/com.tovrane.app-<uid>", one for the whole machine.
// Tests that make the program use it, or change it, take turns for as long as the object lives:
// one at a time, across test programs and checkouts. The program leaves its lock file there, as a
// lock file is left; the test removes those of its homes once their programs have ended.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/unique_fd.hpp"

namespace test_support {

class SharedInstancePlace {
 public:
  // Waits for the turn (a test that holds it is bounded by its own waits).
  SharedInstancePlace() : turn_(::open(TURN, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    EXPECT_TRUE(turn_) << TURN;
    if (turn_) {
      EXPECT_EQ(::flock(turn_.get(), LOCK_EX), 0) << TURN;
    }
  }
  // Declared before the test's program runs, it goes after them: their files go with it.
  ~SharedInstancePlace() {
    for (const auto& name : instances_) {
      std::error_code ignored;
      std::filesystem::remove(path() / name, ignored);
      std::filesystem::remove((path() / name).replace_extension(".lock"), ignored);
    }
  }
  SharedInstancePlace(const SharedInstancePlace&) = delete;
  SharedInstancePlace& operator=(const SharedInstancePlace&) = delete;

  static std::filesystem::path path() { return "/tmp/com.tovrane.app-" + std::to_string(::geteuid()); }

  // The instance whose socket is named `socket_name` (its home's) may leave its socket and, beside
  // it, its lock file here: both are removed at the end of the turn.
  void remove_at_end(std::string socket_name) { instances_.push_back(std::move(socket_name)); }

 private:
  static constexpr const char* TURN = "/tmp/tovrane-shared-instance-place.lock";
  sys::UniqueFd turn_;
  std::vector<std::string> instances_;
};

}  // namespace test_support
