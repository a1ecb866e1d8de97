// Body of the page command `print_pdf_from_url`: download, then schedule the print dialog. A
// failure before the dialog is scheduled rejects the call and is told to the pages as
// `shell-print-failed` too.
#include "base/logging.hpp"
#include "base/panic_guard.hpp"
#include "shell_bridge/print_commands.hpp"
#include "shell_bridge/fetch_pdf.hpp"
#include "shell_bridge/print_dialog.hpp"
#include "common/try.hpp"

namespace shell_bridge::bind {

using commands::Answer;
using commands::fail;

Outcome print_pdf_from_url(const Context& ctx, const Args& args) {
  static const shell::AppHandle NO_APP;
  const shell::AppHandle& app = ctx.app ? *ctx.app : NO_APP;
  const std::string url(args.text(0));
  auto printed =
      panic_guard::catch_unwind_result("print_pdf_from_url", [&]() -> std::expected<void, std::string> {
        auto bytes = TRY(shell_bridge::fetch_pdf(url));
        return shell_bridge::present_print_dialog(
            app, std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
      });
  if (!printed) {
    logging::get("shell_bridge")->warn("[shell_bridge] print failed: {}", printed.error());
    app.emit("shell-print-failed", printed.error());
    return fail(std::move(printed.error()));
  }
  return Answer(nullptr);
}

}  // namespace shell_bridge::bind
