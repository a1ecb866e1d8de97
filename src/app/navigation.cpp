#include "app/navigation.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app/app_context.hpp"
#include "base/console.hpp"
#include "base/logging.hpp"
#include "node/status.hpp"
#include "base/panic_guard.hpp"
#include "shell/app.hpp"
#include "core/startup_metrics.hpp"
#include "base/threads.hpp"
#include "shell_bridge/shell_bridge.hpp"

namespace navigation {

namespace {

const std::string MAIN_WINDOW = "main";
const std::string OVERLAY_WINDOW = "meeting-recording-overlay";

// The navigation thread looks for the server every 25 ms, for 300 s at most.
constexpr std::chrono::milliseconds NAVIGATION_CYCLE{25};
constexpr std::chrono::seconds NAVIGATION_LIMIT{300};
// The loading page's progress texts appear after these times; the thread that writes them
// checks every half second whether the start has ended meanwhile.
constexpr std::chrono::milliseconds STATUS_SLICE{500};
constexpr std::chrono::milliseconds STATUS_SETTING_UP{4000};
constexpr std::chrono::milliseconds STATUS_ALMOST_READY{15000};
constexpr std::chrono::milliseconds STATUS_FIRST_RUN{60000};
// Shown on the loading page when the main window's web process kept ending.
constexpr std::string_view PAGE_KEEPS_CRASHING = "The page kept crashing and was not loaded again.";

bool server_answers() {
  return node::nextjs_started.load();
}

// Reads the status element of the loading page a window shows: its text, colour and the restart
// hint's display.
std::optional<nlohmann::json> read_loading_status(const shell::AppHandle& app, const std::string& window) {
  auto answer = std::make_shared<std::promise<std::optional<nlohmann::json>>>();
  auto future = answer->get_future();
  app.eval_result(
      window,
      "(function(){var s=document.getElementById('status');var h=document.getElementById('restart-hint');"
      "return {text:s?s.textContent:null,color:s?s.style.color:null,hint:h?h.style.display:null}})()",
      [answer](std::expected<nlohmann::json, std::string> result) {
        answer->set_value(result ? std::optional<nlohmann::json>(*result) : std::nullopt);
      });
  if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Shows the error on the loading page a window shows. An error found while the loading page
// itself is still loading would be written into a document that is about to be replaced, so the
// page is read back and the script run again until the page shows it (for a few seconds at most).
void show_error_on_loading_page(const shell::AppHandle& app, const std::string& window,
                                std::string_view message) {
  if (!app.window_exists(window)) return;
  const auto script = startup_error_script(message);
  const auto expected = fmt::format("Error: {}", message);
  std::optional<nlohmann::json> shown;
  for (int attempt = 0; attempt < 20; ++attempt) {
    app.eval(window, script);
    shown = read_loading_status(app, window);
    if (shown && shown->is_object() && shown->value("text", nlohmann::json()) == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
#ifdef TOVRANE_TEST_BUILD
  console::out("[test] loading-page-status {} {}", window, shown ? shown->dump() : std::string("null"));
#endif
}

void loading_status(const shell::AppHandle& app) {
  const std::array<std::pair<std::chrono::milliseconds, std::string_view>, 3> rows{{
      {STATUS_SETTING_UP, "Setting up Agent Runtime..."},
      {STATUS_ALMOST_READY, "Almost ready..."},
      {STATUS_FIRST_RUN, "This may take a few minutes on first run..."},
  }};
  auto started = std::chrono::steady_clock::now();
  for (const auto& [after, text] : rows) {
    for (;;) {
      auto elapsed = std::chrono::steady_clock::now() - started;
      if (elapsed >= after) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(after - elapsed);
      std::this_thread::sleep_for(std::min(left + std::chrono::milliseconds(1), STATUS_SLICE));
      if (server_answers() || node::get_startup_error()) return;
    }
    if (app.window_exists(MAIN_WINDOW)) app.eval(MAIN_WINDOW, loading_status_script(text));
  }
}

// The windows waiting on the loading page for the server to answer again, each then shown its
// page (once at a time per window: a second end of its web process meanwhile finds it on the
// loading page).
std::mutex RETURNING_LOCK;
std::set<std::string> RETURNING;

void return_when_server_answers(const shell::AppHandle& app, const std::string& window,
                                std::function<bool()> server_up, std::string url) {
  {
    std::lock_guard lock(RETURNING_LOCK);
    if (!RETURNING.insert(window).second) return;
  }
  threads::spawn_or_panic("", [app, window, server_up = std::move(server_up), url = std::move(url)] {
    auto outcome = panic_guard::catch_unwind_guarded_str("page return thread", [&] {
      for (auto cycle = NAVIGATION_LIMIT / NAVIGATION_CYCLE; cycle > 0 && !server_up(); --cycle)
        std::this_thread::sleep_for(NAVIGATION_CYCLE);
      if (server_up()) {
        (void)app.navigate(window, url);
      } else {
        show_error_on_loading_page(
            app, window,
            fmt::format("The local web server did not answer within {} seconds.", NAVIGATION_LIMIT.count()));
      }
    });
    if (!outcome) logging::get("")->error("[startup] Page return thread stopped: {}", outcome.error());
    std::lock_guard lock(RETURNING_LOCK);
    RETURNING.erase(window);
  });
}

// What a window of the server's pages does when its web process ended (see main_window_recovery).
shell_bridge::Recovery window_recovery(const shell::AppHandle& app, const std::string& window,
                                       std::function<bool()> server_up) {
  shell_bridge::Recovery recovery;
  recovery.reload_address = [app, window, server_up](const std::string&, const std::string& shown) {
    if (server_up() || shell::origin_of(shown) != app_context::APP_ORIGIN) return shown;
    auto loading = shell_bridge::loading_page_url(app);
    if (!loading) return shown;
    return_when_server_answers(app, window, server_up, shown);
    return *loading;
  };
  // Called on the main thread: the loading page is asked for at once, the error written into it
  // from a thread of its own.
  recovery.on_reloads_spent = [app, window](const std::string&) {
    auto loading = shell_bridge::loading_page_url(app);
    if (!loading) return;
    (void)app.navigate(window, *loading);
    threads::spawn_or_panic("", [app, window] {
      (void)panic_guard::catch_unwind_guarded_str(
          "page error thread", [&] { show_error_on_loading_page(app, window, PAGE_KEEPS_CRASHING); });
    });
  };
  return recovery;
}

void spawn_loading_status_thread(const shell::AppHandle& app) {
  threads::spawn_or_panic("", [app] {
    auto outcome =
        panic_guard::catch_unwind_guarded_str("loading status thread", [&] { loading_status(app); });
    if (!outcome) {
      logging::get("")->error("[startup] Loading status thread stopped: {}", outcome.error());
    }
  });
}

}  // namespace

std::string server_url() {
  return std::string(app_context::APP_ORIGIN);
}

std::string overlay_url() {
  return server_url() + "/desktop/meeting-recording-overlay";
}

std::string startup_error_script(std::string_view message) {
  auto escaped = node::escape_js_string_literal(fmt::format("Error: {}", message));
  // The statements run inside a function: at the top level `var status` would be the
  // window's own legacy `status` text property, and the element would never be written.
  return fmt::format(
      "(function(){{var status=document.getElementById('status');if(status){{status.textContent='{}';"
      "status.style.color='#ef4444';status.style.fontSize='13px'}}"
      "var spinner=document.querySelector('.spinner');if(spinner){{spinner.style.display='none'}}"
      "var hint=document.getElementById('restart-hint');if(hint){{hint.style.display='block'}}}})()",
      escaped);
}

std::string loading_status_script(std::string_view text) {
  return fmt::format("var el=document.getElementById('status');if(el)el.textContent='{}'", text);
}

void wait_and_navigate(const shell::AppHandle& app) {
  spawn_loading_status_thread(app);

  console::out("⏳ Waiting for Next.js server to be ready...");

  if (!server_answers()) {
    for (auto cycle = NAVIGATION_LIMIT / NAVIGATION_CYCLE; cycle > 0; --cycle) {
      // Read before the state is looked at: an answer that comes after the look ends the wait
      // below at once, so the window is navigated as soon as the server answers, not at the
      // next look.
      const auto seen = node::start_changes();
      if (auto error = node::get_startup_error()) {
        console::err("❌ Startup error detected: {}", *error);
        show_error_on_loading_page(app, MAIN_WINDOW, *error);
        return;
      }
      node::await_start_change(seen, NAVIGATION_CYCLE);
      if (server_answers()) break;
    }
  }

  if (server_answers()) {
    auto url = server_url();
    if (app.window_exists(MAIN_WINDOW)) {
      startup_metrics::record_stage("main_navigation", "started");
      if (app.navigate(MAIN_WINDOW, url)) {
        startup_metrics::record_stage("main_navigation", "dispatched");
      } else {
        logging::get("")->warn("[startup] Failed to open the app page: {}",
                               "the web view refused the navigation");
        startup_metrics::record_stage("main_navigation", "failed");
      }
    }
    if (app.window_exists(OVERLAY_WINDOW)) (void)app.navigate(OVERLAY_WINDOW, overlay_url());
    console::out("🚀 Tovrane started successfully in its GTK + WebKitGTK window shell!");
    console::out("🌐 App URL: {}", url);
    return;
  }

  auto error = node::get_startup_error();
  auto message = error ? fmt::format("Failed to start: {}", *error)
                       : fmt::format("Startup timed out after {} seconds.", NAVIGATION_LIMIT.count());
  console::err("❌ {}", message);
  show_error_on_loading_page(app, MAIN_WINDOW, message);
}

shell_bridge::Recovery main_window_recovery(const shell::AppHandle& app, std::function<bool()> server_up) {
  return window_recovery(app, MAIN_WINDOW, std::move(server_up));
}

void recover_overlay(const shell::AppHandle& app, std::function<bool()> server_up) {
  auto recovery = window_recovery(app, OVERLAY_WINDOW, std::move(server_up));
  (void)app.set_reload_hooks(OVERLAY_WINDOW, std::move(recovery.reload_address),
                             std::move(recovery.on_reloads_spent));
}

void spawn_navigation_thread(const shell::AppHandle& app) {
  threads::spawn_or_panic("", [app] {
    auto outcome =
        panic_guard::catch_unwind_guarded_str("wait_and_navigate thread", [&] { wait_and_navigate(app); });
    if (!outcome) node::set_startup_error(outcome.error());
  });
}

}  // namespace navigation
