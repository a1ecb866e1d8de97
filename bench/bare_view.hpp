// The benchmarks' baseline: a plain WebKitGTK view in the default web context (no extension in a
// program without the shell), whose page posts script messages to the handler "bench" and gets
// one fixed text back, as the shell's page calls get their answer.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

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

}  // namespace bench
