// Web views for pages: opening a further web-view window, listing them, the web inspector,
// and the web view's place and size in its window.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "shell/internal/operation.hpp"
#include "common/try.hpp"

namespace shell::detail {
namespace webview_ops {
namespace {

// Widths and heights above this are lowered to it instead of refused, both when a page opens a
// window and when it resizes one.
constexpr std::int64_t X11_MAX = 32767;

// A page opens windows under labels of its own; the labels the program defines are the
// program's to create (their grants are the program's).
OpResult create_webview_window(OpCall& call) {
  WindowConfig config;
  config.label = TRY(call.args.text("label", MAX_LABEL_BYTES));
  config.url = TRY(call.args.text("url", MAX_URL_BYTES));
  if (!is_valid_label(config.label) || config.label.find('|') != std::string::npos)
    return std::unexpected(
        std::string("invalid args: `label` must be a non-empty name without `|` or control characters"));
  // The check is against the windows the program defines, not those now open, so such a label
  // stays refused even while no window uses it.
  const auto& defined = call.core.context.windows;
  if (std::any_of(defined.begin(), defined.end(),
                  [&](const WindowConfig& w) { return w.label == config.label; }))
    return std::unexpected(fmt::format("label {} is reserved", shown(config.label)));
  // An optional argument that is absent leaves WindowConfig's own value in place; a malformed one
  // ends the call through TRY before any window is made.
  if (auto title = TRY(call.args.opt_text("title", MAX_TITLE_BYTES))) config.title = *title;
  // The range passed to opt_integer reaches the int maximum, and only then is the value cut to
  // X11_MAX: a width of 100000 becomes 32767.
  if (auto width = TRY(call.args.opt_integer("width", 1, std::numeric_limits<int>::max())))
    config.width = int(std::min(*width, X11_MAX));
  if (auto height = TRY(call.args.opt_integer("height", 1, std::numeric_limits<int>::max())))
    config.height = int(std::min(*height, X11_MAX));
  for (const char* key : {"resizable", "decorations", "visible"}) {
    // A key the page left out keeps WindowConfig's default, whatever boolean() gives for a missing
    // one.
    if (call.args.raw(key) == nullptr) continue;
    const bool flag = TRY(call.args.boolean(key));
    if (std::string_view(key) == "resizable") config.resizable = flag;
    if (std::string_view(key) == "decorations") config.decorations = flag;
    if (std::string_view(key) == "visible") config.visible = flag;
  }
  TRY(call.core.handle().create_window(config));
  return done();
}

OpResult get_all_webviews(OpCall& call) {
  Json labels = Json::array();
  for (const auto& [label, entry] : call.core.windows) labels.push_back(label);
  return value(std::move(labels));
}

// Developer extras must be on before the inspector can be shown, so they are switched on at every
// call; they stay on after the inspector is closed.
OpResult internal_toggle_devtools(OpCall& call) {
  WebKitSettings* settings = webkit_web_view_get_settings(call.window.view);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(call.window.view);
  // The inspector has a web view of its own only while it is open, which tells the two directions
  // of the toggle apart.
  if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
  return done();
}

OpResult webview_position(OpCall& call) {
  int x = 0;
  int y = 0;
  // Maps the view's top-left corner into the window's coordinates. When GTK cannot translate (a
  // widget is not realized) it stores nothing, and the answer is 0, 0.
  gtk_widget_translate_coordinates(GTK_WIDGET(call.window.view), call.window.window, 0, 0, &x, &y);
  const int scale = gtk_widget_get_scale_factor(call.window.window);
  return value(Json{{"x", x * scale}, {"y", y * scale}});
}

// GTK allocates in logical pixels and the answer is physical: a view of 800 by 600 at scale factor
// 2 is reported as 1600 by 1200.
OpResult webview_size(OpCall& call) {
  GtkAllocation allocation{};
  gtk_widget_get_allocation(GTK_WIDGET(call.window.view), &allocation);
  const int scale = gtk_widget_get_scale_factor(call.window.window);
  return value(Json{{"width", allocation.width * scale}, {"height", allocation.height * scale}});
}

// The web view fills its window, so its size is the window's inner size.
OpResult set_webview_size(OpCall& call) {
  const auto width = TRY(call.args.integer("width", 1, std::numeric_limits<int>::max()));
  const auto height = TRY(call.args.integer("height", 1, std::numeric_limits<int>::max()));
  // Takes logical pixels, while webview_size answers in physical ones. The call is answered as
  // soon as the resize is requested, without waiting for the new allocation.
  gtk_window_resize(GTK_WINDOW(call.window.window), int(std::min(width, X11_MAX)),
                    int(std::min(height, X11_MAX)));
  return done();
}

constexpr Operation OPERATIONS[] = {
    {"webview|create_webview_window", create_webview_window},
    {"webview|get_all_webviews", get_all_webviews},
    {"webview|internal_toggle_devtools", internal_toggle_devtools},
    {"webview|webview_position", webview_position},
    {"webview|webview_size", webview_size},
    {"webview|set_webview_size", set_webview_size},
};

}  // namespace
}  // namespace webview_ops

std::span<const Operation> webview_operations() {
  return webview_ops::OPERATIONS;
}

}  // namespace shell::detail
