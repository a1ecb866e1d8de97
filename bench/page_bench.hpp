// The two sides of the page benchmarks: the baseline, a plain WebKitGTK view in the default web
// context (no extension in a program without the shell) whose page posts script messages to the
// handler "bench" and gets one fixed text back; and the program's own shell with its command
// table, whose windows the benchmark's pages (on a loopback port of its own) may call.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdio>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "app/app_context.hpp"
#include "commands/dispatch.hpp"
#include "shell/app.hpp"

namespace bench {

// Opens a window of `width` x `height` with a bare view on `url`; every message to "bench" is
// answered with `answer` (kept for the process's life).
inline void open_bare_view(const std::string& url, int width, int height, const char* answer) {
  auto* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-with-reply-received::bench",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer text) -> gboolean {
                     JSCValue* reply_value =
                         jsc_value_new_string(jsc_value_get_context(value), static_cast<const char*>(text));
                     webkit_script_message_reply_return_value(reply, reply_value);
                     g_object_unref(reply_value);
                     return TRUE;
                   }),
                   const_cast<char*>(answer));
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bench", nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
}

// Runs the program's shell with the pages of `port` granted what the local web server's pages
// are; `started` opens the benchmark's windows. Without `windows` the shell makes no window of
// its own; with it, those of the program's that the shell makes at start, as `windows` changes
// them. Returns the exit status.
inline int run_shell(const char* program, int port, std::function<void(shell::AppHandle&)> started,
                     std::function<void(shell::WindowConfig&)> windows = {}) {
  auto context = app_context::build();
  if (!context) return 1;
  for (auto& window : context->windows) {
    if (windows) {
      windows(window);
    } else {
      window.create = false;
    }
  }
  for (auto& capability : context->capabilities)
    capability.origins.push_back(fmt::format("http://127.0.0.1:{}", port));
  shell::Builder builder;
  builder.invoke_handler(commands::dispatch_page_command);
  builder.setup([started = std::move(started)](shell::AppHandle& app) -> std::expected<void, std::string> {
    commands::attach_app(app);
    started(app);
    return {};
  });
  auto built = std::move(builder).build(std::move(*context));
  if (!built) {
    std::fprintf(stderr, "%s: %s\n", program, built.error().c_str());
    return 1;
  }
  return built->run();
}

}  // namespace bench
