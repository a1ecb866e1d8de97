// The smallest WebKitGTK program showing a page in a window: the baseline that the desktop
// program's start-up and idle cost are measured against. Prints "loaded" when the page has
// loaded. With --menu-bar the view sits below a menu bar, as in the program's main window, so
// that the page is laid out in a view of the same size: what a page costs to draw depends on it
// (the loading page's spinner costs twice as much in a view 24 pixels shorter). With --second
// URL2 a second view in a window of its own (540x150 and not shown, as the program's recording
// overlay waits) shows URL2 in a web process of its own, and "loaded second" is printed when it
// has loaded.
#include <cstdio>
#include <cstring>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer second) {
  if (event == WEBKIT_LOAD_FINISHED) {
    std::printf(second != nullptr ? "loaded second\n" : "loaded\n");
    std::fflush(stdout);
  }
}

int main(int argc, char** argv) {
  bool menu_bar = false;
  const char* second_url = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--menu-bar") == 0) {
      menu_bar = true;
    } else if (std::strcmp(argv[i], "--second") == 0 && i + 1 < argc) {
      second_url = argv[++i];
    } else {
      argc = 0;
    }
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [--menu-bar] [--second URL2]\n", argv[0]);
    return 2;
  }
  const char* url = argv[1];
  gtk_init(nullptr, nullptr);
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
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  if (second_url != nullptr) {
    GtkWidget* second_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(second_window), 540, 150);
    // Unrelated to the first view: WebKit gives it a web process of its own (in the same web
    // context, and so with the same network process), as the program's overlay has.
    GtkWidget* second = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(second_window), second);
    g_signal_connect(second, "load-changed", G_CALLBACK(on_load_changed), second);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(second), second_url);
  }
  gtk_main();
  return 0;
}
