// Non-modal message dialogs.
#include "shell/dialogs.hpp"

#include "shell/internal/core.hpp"

namespace shell::dialogs {

// The strings and the core are captured by value, so the lambda doesn't depend on the caller's
// references whenever the main thread gets to run it.
void show_message(const AppHandle& app, const std::string& title, const std::string& text, MessageKind kind,
                  const std::string& parent) {
  auto core = detail::core_of(app);
  app.run_on_main([core, title, text, kind, parent] {
    const GtkMessageType type = kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                                : kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                               : GTK_MESSAGE_INFO;
    // An unknown label gives null here, and the dialog is then shown without a parent window.
    detail::WindowEntry* owner = core->find(parent);
    // The text goes through "%s", so a percent sign in it is shown as written instead of being
    // read as a format.
    GtkWidget* dialog =
        gtk_message_dialog_new(owner ? GTK_WINDOW(owner->window) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                               type, GTK_BUTTONS_OK, "%s", text.c_str());
    const std::string shown = title.empty() ? core->context.identity.product_name : title;
    gtk_window_set_title(GTK_WINDOW(dialog), shown.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  });
}

}  // namespace shell::dialogs
