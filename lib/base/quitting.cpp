/*
 * Keeps one atomic flag that is never lowered.
 */
#include "base/quitting.hpp"

#include <atomic>

namespace quitting {

namespace {

std::atomic<bool> raised{false};

}  // namespace

bool begin() {
  // Of racing callers, exactly one gets false.
  return raised.exchange(true);
}

bool begun() {
  return raised.load();
}

}  // namespace quitting
