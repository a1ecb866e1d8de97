// File drags from other applications: they become window events instead of reaching the page.
#include "shell/internal/windows.hpp"

#include <string>
#include <vector>

namespace shell::detail {

namespace {

// The source widget is known only for drags begun in this program, including from another of its
// windows. Other drags count as files only if they offer a URI list.
bool is_outside_file_drag(GtkWidget* widget, GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;  // a drag inside the page
  (void)widget;
  return g_list_find(gdk_drag_context_list_targets(context),
                     GDK_ATOM_TO_POINTER(gdk_atom_intern_static_string("text/uri-list"))) != nullptr;
}

void drag_event(Core* core, GtkWidget* widget, WindowEvent::Kind kind, int x, int y,
                std::vector<std::string> paths = {}) {
  WindowEvent event{label_of(widget), kind};
  event.x = x;
  event.y = y;
  event.paths = std::move(paths);
  core->dispatch_window_event(event);
}

// FALSE leaves the drag to the web view's own handling; TRUE ends the signal here, so the page
// does not see the motion.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer data) {
  auto* core = static_cast<Core*>(data);
  WindowEntry* entry = core->find(label_of(widget));
  if (entry == nullptr || !is_outside_file_drag(widget, context)) return FALSE;
  // The flag lasts from one motion to the next: the first reports DragEnter, later ones DragOver
  // until a leave or a drop clears it.
  const bool entering = !entry->file_drag;
  entry->file_drag = true;
  entry->file_drop = false;
  drag_event(core, widget, entering ? WindowEvent::Kind::DragEnter : WindowEvent::Kind::DragOver, x, y);
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* core = static_cast<Core*>(data);
  WindowEntry* entry = core->find(label_of(widget));
  if (entry == nullptr || !entry->file_drag) return;
  // A drop also begins with a leave: decide once the drop had its chance to start.
  auto keep = core->self.lock();
  // The posted call gets the label, not the entry or widget, because the window may be closed
  // before it runs; the lookup is then simply null. If a drop started meanwhile, file_drop is set
  // and no DragLeave is sent.
  std::string label = label_of(widget);
  post_main([keep, label] {
    WindowEntry* entry = keep->find(label);
    if (entry == nullptr || !entry->file_drag || entry->file_drop) return;
    entry->file_drag = false;
    drag_event(keep.get(), entry->window, WindowEvent::Kind::DragLeave, 0, 0);
  });
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* core = static_cast<Core*>(data);
  WindowEntry* entry = core->find(label_of(widget));
  if (entry == nullptr || !entry->file_drag) return FALSE;
  // Set before the data is asked for: on_drag_data_received ignores data for a window without this
  // mark, and the pending leave check relies on it too.
  entry->file_drop = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* core = static_cast<Core*>(data);
  WindowEntry* entry = core->find(label_of(widget));
  if (entry == nullptr || !entry->file_drop) return;
  // Keeps the web view's own handler from receiving the dropped data as well.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  entry->file_drag = false;
  entry->file_drop = false;
  std::vector<std::string> paths;
  g_auto(GStrv) uris = gtk_selection_data_get_uris(selection);
  // The array is null when the selection holds no URIs. Entries that are not local files, such as
  // an https address, convert to null and are left out.
  for (gchar** uri = uris; uri && *uri; ++uri) {
    if (g_autofree gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) paths.emplace_back(path);
  }
  // The drop counts as successful only if at least one path came out; FALSE tells the source not
  // to delete its files.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  drag_event(core, entry->window, WindowEvent::Kind::DragDrop, x, y, std::move(paths));
}

}  // namespace

// Handlers connected this way run before the widget's class handlers, which is what lets them keep
// a file drag from the page.
void connect_file_drags(WebKitWebView* view, Core* core) {
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), core);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), core);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), core);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), core);
}

}  // namespace shell::detail
