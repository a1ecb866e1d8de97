// The notice a window shows in place of its page once the shell gave up loading it again (its
// web process kept ending, on its error page too): GTK widgets of the shell's own, which need no
// web process, say what happened and offer to try again. A window is never left blank.
#include <fmt/format.h>

#include "shell/internal/windows.hpp"

namespace shell::detail {

namespace {

constexpr const char* NOTICE_KEY = "shell-window-notice";
// The notice's text and button, on the notice.
constexpr const char* TEXT_KEY = "shell-window-notice-text";
constexpr const char* BUTTON_KEY = "shell-window-notice-button";
constexpr const char* NOTICE_TEXT = "The page kept crashing and was not loaded again.";
constexpr const char* TRY_AGAIN = "Try again";

void on_try_again(GtkButton* button, gpointer data) {
  auto* core = static_cast<Core*>(data);
  WindowEntry* entry = core->find(label_of(button));
  if (entry == nullptr) return;
  g_warning("window %s: its page is loaded again, as asked", entry->config.label.c_str());
  hide_window_notice(*entry);
  entry->recovery = WindowEntry::Recovery::page;
  entry->reloads.clear();
  load_page_again(*entry, entry->spent_page);
}

// Built once per window, on its overlay, over the view.
GtkWidget* notice_of(Core& core, WindowEntry& entry) {
  if (auto* notice = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(entry.content), NOTICE_KEY)))
    return notice;
  GtkWidget* notice = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  // Painted as a window's background, so that nothing of a stale page shows through.
  gtk_style_context_add_class(gtk_widget_get_style_context(notice), GTK_STYLE_CLASS_BACKGROUND);
  gtk_widget_set_halign(notice, GTK_ALIGN_FILL);
  gtk_widget_set_valign(notice, GTK_ALIGN_FILL);
  GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(inner, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(inner, GTK_ALIGN_CENTER);
  gtk_widget_set_vexpand(inner, TRUE);
  GtkWidget* label = gtk_label_new(NOTICE_TEXT);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  GtkWidget* button = gtk_button_new_with_label(TRY_AGAIN);
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  g_object_set_data_full(G_OBJECT(button), LABEL_KEY, g_strdup(entry.config.label.c_str()), g_free);
  g_signal_connect(button, "clicked", G_CALLBACK(on_try_again), &core);
  gtk_box_pack_start(GTK_BOX(inner), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(inner), button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(notice), inner, TRUE, TRUE, 0);
  gtk_overlay_add_overlay(GTK_OVERLAY(entry.content), notice);
  g_object_set_data(G_OBJECT(entry.content), NOTICE_KEY, notice);
  g_object_set_data(G_OBJECT(notice), TEXT_KEY, label);
  g_object_set_data(G_OBJECT(notice), BUTTON_KEY, button);
  gtk_widget_show_all(inner);
  return notice;
}

#ifdef TOVRANE_TEST_BUILD
// What the notice shows, read back from its widgets: its text, its button's and whether it shows.
void report_notice(GtkWidget* notice, const std::string& label) {
  auto* text = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(notice), TEXT_KEY));
  auto* button = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(notice), BUTTON_KEY));
  std::fprintf(stderr, "[test] window-notice %s %s|%s|%d\n", label.c_str(),
               gtk_label_get_text(GTK_LABEL(text)), gtk_button_get_label(GTK_BUTTON(button)),
               gtk_widget_get_visible(notice) ? 1 : 0);
}
#endif

}  // namespace

void show_window_notice(Core& core, WindowEntry& entry) {
  GtkWidget* notice = notice_of(core, entry);
  gtk_widget_show(notice);
  // The keyboard reaches the button at once (Return or space tries again).
  gtk_widget_grab_focus(static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(notice), BUTTON_KEY)));
#ifdef TOVRANE_TEST_BUILD
  report_notice(notice, entry.config.label);
#endif
}

void hide_window_notice(WindowEntry& entry) {
  if (auto* notice = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(entry.content), NOTICE_KEY)))
    gtk_widget_hide(notice);
}

}  // namespace shell::detail
