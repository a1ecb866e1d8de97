// The warning of the poison-aware lock.
#include "base/poison_mutex.hpp"

#include "base/logging.hpp"

namespace panic_guard::detail {

void warn_poisoned(std::string_view during) {
  // Logged under the guard's target: the lock reports for the failure handling as a whole.
  logging::get("panic_guard")
      ->warn("[panic_guard] Mutex poisoned during {}; recovering inner state to keep the app responsive.",
             during);
}

}  // namespace panic_guard::detail
