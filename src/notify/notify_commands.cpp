// Body of the page command `send_notification`, inside its own guarded scope.
#include "base/panic_guard.hpp"
#include "notify/notify_commands.hpp"
#include "notify/notify.hpp"

namespace notify::bind {

using commands::Answer;
using commands::fail;

// Arguments go by position: 0 title, 1 body, 2 the permission flag, 3 the data entries.
Outcome send_notification(const Context& ctx, const Args& args) {
  return panic_guard::catch_unwind_result("send_notification", [&]() -> Outcome {
    // Stands in when the context has no app, since the callee takes a reference.
    static const shell::AppHandle NO_APP;
    notify::DataEntries data;
    // Without a fourth argument the notification carries no entries.
    if (auto given = args.opt_text_map(3)) data = std::move(*given);
    auto shown = notify::send_notification(ctx.app ? *ctx.app : NO_APP, std::string(args.text(0)),
                                           std::string(args.text(1)), args.boolean(2), data);
    if (!shown) return fail(std::move(shown.error()));
    return Answer(nullptr);
  });
}

}  // namespace notify::bind
