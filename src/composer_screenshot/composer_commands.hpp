// Page command body of the composer screenshot, as the command table calls it.
#pragma once

#include "commands/table.hpp"

namespace commands::bind {

Outcome capture_composer_screenshot(const Context&, const Args&);

}  // namespace commands::bind
