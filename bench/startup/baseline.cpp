// The smallest WebKitGTK program showing one window on a given page: the baseline that the
// desktop program's start-up is measured against. Prints "loaded" when the page has loaded.
// With --menu-bar the view sits below a menu bar, as in the program's main window, so that the
// page is laid out in a view of the same size: what a page costs to draw depends on it (the
// loading page's spinner costs twice as much in a view 24 pixels shorter).
#include <cstdio>
#include <cstring>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) {
    std::printf("loaded\n");
    std::fflush(stdout);
  }
}

int main(int argc, char** argv) {
  const bool menu_bar = argc >= 3 && std::strcmp(argv[2], "--menu-bar") == 0;
  if (argc < 2 || (argc >= 3 && !menu_bar)) {
    std::fprintf(stderr, "usage: %s URL [--menu-bar]\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Baseline");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new();
  if (menu_bar) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* bar = gtk_menu_bar_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), gtk_menu_item_new_with_label("File"));
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
  } else {
    gtk_container_add(GTK_CONTAINER(window), view);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
