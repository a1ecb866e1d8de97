// Page command body of the composer screenshot, as the command table calls it.
#pragma once

#include "commands/table.hpp"

namespace composer_screenshot::bind {

using commands::Args;
using commands::Context;
using commands::Outcome;

Outcome capture_composer_screenshot(const Context&, const Args&);

}  // namespace composer_screenshot::bind
