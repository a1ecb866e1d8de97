// Bodies of the Telegram Desktop detection commands as the command table calls them.
#pragma once

#include "commands/table.hpp"

namespace telegram::bind {

commands::Outcome detect_telegram_desktop(const commands::Context&, const commands::Args&);
commands::Outcome check_custom_telegram_path(const commands::Context&, const commands::Args&);

}  // namespace telegram::bind
