/*
 * Builds the menu bar for the main window and acts on menu events. Items made with Item::custom
 * carry an id, and a click on one reaches handle_menu_event, which picks the action by comparing
 * that id. Standard items have no branch here. The handler also answers two ids, "dev-reload" and
 * "about-tovrane", that native_menus does not create.
 */
#include "menu/menu.hpp"

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/logging.hpp"
#include "base/panic_guard.hpp"
#include "shell/dialogs.hpp"
#include "shell/opener.hpp"
#include "common/try.hpp"
#include "shell/window_ops.hpp"

namespace menu {

namespace {

using shell::menu::Item;
using shell::menu::Standard;
using shell::menu::Submenu;

// Names both the window that gets the menu bar and the one that "dev-reload" reloads.
constexpr const char* MAIN_WINDOW = "main";

// The application menu as a fixed list of entries walked in order.
enum class AppEntry { About, Separator, Hide, HideOthers, ShowAll, Quit };
// native_menus makes one item per entry in exactly this order, repeated separators included.
constexpr AppEntry APP_MENU[] = {AppEntry::About,     AppEntry::Separator,  AppEntry::Separator,
                                 AppEntry::Hide,      AppEntry::HideOthers, AppEntry::ShowAll,
                                 AppEntry::Separator, AppEntry::Quit};

// Quit is a custom item, unlike the other commands here, so choosing it runs the "app-quit" branch
// of handle_menu_event and not a standard action.
Item app_item(AppEntry entry) {
  switch (entry) {
    case AppEntry::About:
      return Item::of(Standard::About, "About Tovrane");
    case AppEntry::Separator:
      return Item::separator();
    case AppEntry::Hide:
      return Item::of(Standard::Hide, "Hide Tovrane");
    case AppEntry::HideOthers:
      return Item::of(Standard::HideOthers, "Hide Others");
    case AppEntry::ShowAll:
      return Item::of(Standard::ShowAll, "Show All");
    case AppEntry::Quit:
      return Item::custom("app-quit", "Quit Tovrane", "CmdOrCtrl+Q");
  }
  // The switch returns for each enumerator; this line covers a value outside the enumeration, so
  // that the function still returns an item.
  return Item::separator();
}

// The documentation opens as `open_url_custom` opens an address; since the desktop tells how
// the launch ended only later, on the main loop, a failure is shown from there.
void open_documentation(shell::AppHandle& app) {
  // Holds its own copy of the app handle, because the callback below can run after this function
  // has returned.
  auto show_failure = [app](const std::string& error) mutable {
    shell::dialogs::show_message(app, "", fmt::format("Failed to open documentation: {}", error),
                                 shell::dialogs::MessageKind::Error);
  };
  // Failures arrive in two ways. The body itself returns success, so an error in `started` comes
  // from the guard around it, while a launch that fails later is reported through the callback.
  auto started =
      panic_guard::catch_unwind_result("open_url_custom", [&]() -> std::expected<void, std::string> {
        shell::opener::open_uri(DOCUMENTATION_URL,
                                [show_failure](std::expected<void, std::string> opened) mutable {
                                  // Both prefixes end up in the dialog: an error "no handler"
                                  // reads "Failed to open documentation: Failed to open URL: no
                                  // handler".
                                  if (!opened)
                                    show_failure(fmt::format("Failed to open URL: {}", opened.error()));
                                });
        return {};
      });
  if (!started) show_failure(started.error());
}

// Problems are only logged here, with no dialog, and a missing window ends the call before the
// reload is tried.
void reload_main_window(shell::AppHandle& app) {
  auto log = logging::get("menu");
  if (!app.window_exists(MAIN_WINDOW)) {
    log->warn("[menu] Reload requested but main window is missing");
    return;
  }
  if (auto reloaded = shell::window_ops::reload(app, MAIN_WINDOW); !reloaded)
    log->warn("[menu] Failed to reload main window: {}", reloaded.error());
}

}  // namespace

// The custom ids, "help-docs" here and "app-quit" in app_item, must match the strings in
// handle_menu_event; otherwise a click would do nothing.
std::vector<Submenu> native_menus() {
  Submenu help{"Help", {Item::custom("help-docs", "Documentation", "CmdOrCtrl+Shift+D")}};
  Submenu application{"Tovrane", {}};
  for (AppEntry entry : APP_MENU) application.items.push_back(app_item(entry));
  Submenu edit{
      "Edit",
      {Item::of(Standard::Undo, "Undo"), Item::of(Standard::Redo, "Redo"), Item::separator(),
       Item::of(Standard::Cut, "Cut"), Item::of(Standard::Copy, "Copy"), Item::of(Standard::Paste, "Paste"),
       Item::separator(), Item::of(Standard::SelectAll, "Select All")}};
  Submenu window{"Window",
                 {Item::of(Standard::Minimize, "Minimize"), Item::of(Standard::CloseWindow, "Close Window")}};
  return {application, edit, window, help};
}

std::expected<void, std::string> build_native_menu(shell::AppHandle& app) {
  TRY(shell::menu::set_menu_bar(app, native_menus(), {MAIN_WINDOW}));
  shell::menu::on_menu_event(app, handle_menu_event);
  return {};
}

// Ids are compared whole. A new custom item needs its own branch here, since an id that matches
// none is dropped without a log line.
void handle_menu_event(shell::AppHandle& app, const std::string& id) {
  if (id == "app-quit") {
    console::out("📴 Exit requested");
    app.request_exit(0);
  } else if (id == "help-docs") {
    open_documentation(app);
  } else if (id == "dev-reload") {
    reload_main_window(app);
  } else if (id == "about-tovrane") {
    // The About entry of the application menu is a standard item without this id, so this branch
    // serves other menus that send it.
    shell::dialogs::show_message(app, "About Tovrane", fmt::format("Tovrane v{}", TOVRANE_VERSION));
  }
}

}  // namespace menu
