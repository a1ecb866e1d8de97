/*
 * Formats a start-up stage name as one diagnostic line.
 */
#include "base/startup.hpp"

#include "base/console.hpp"

namespace startup {

void stage(std::string_view name) {
  console::diagnostic("native_startup_stage {}", name);
}

}  // namespace startup
