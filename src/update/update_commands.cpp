/*
 * Turns the page commands' arguments into updater calls and the results into answers. An error
 * goes back through `fail`; a success becomes JSON, or null where the command has nothing to
 * report. Starting a download answers null, so its progress has to be asked for through
 * `poll_update_download_progress`.
 */
#include "update/update_commands.hpp"

#include "base/panic_guard.hpp"
#include "update/check.hpp"
#include "update/download/download_commands.hpp"

namespace update::bind {

using commands::Answer;
using commands::fail;

Outcome check_for_update(const Context&, const Args& args) {
  auto result = update::do_check_for_update(args.text(0), args.opt_text(1));
  if (!result) return fail(std::move(result.error()));
  return update::to_json(*result);
}

Outcome start_update_download(const Context&, const Args& args) {
  auto started = update::start_update_download_impl(args.text(0), args.u64(1));
  if (!started) return fail(std::move(started.error()));
  return Answer(nullptr);
}

Outcome poll_update_download_progress(const Context& ctx, const Args&) {
  // The return type is spelled out so that the JSON becomes an `Answer` inside the expected.
  auto snapshot = panic_guard::catch_unwind_result(ctx.command, [&]() -> std::expected<Answer, std::string> {
    return update::to_json(update::poll_update_download_progress());
  });
  if (!snapshot) return fail(std::move(snapshot.error()));
  return std::move(*snapshot);
}

Outcome abort_update_download(const Context&, const Args&) {
  update::abort_update_download();
  return Answer(nullptr);
}

}  // namespace update::bind
