/*
 * Joins the command table to the detection code and answers its result as JSON; a missing Telegram
 * is an ordinary answer, not a failure.
 */
#include "telegram/telegram_commands.hpp"

#include "telegram/desktop.hpp"

namespace telegram::bind {

commands::Outcome detect_telegram_desktop(const commands::Context&, const commands::Args&) {
  return types::to_json(desktop::detect_telegram_desktop_impl());
}

commands::Outcome check_custom_telegram_path(const commands::Context&, const commands::Args& args) {
  return types::to_json(desktop::check_custom_telegram_path_impl(args.text(0)));
}

}  // namespace telegram::bind
