// The message and open dialogs for pages. Both are shown over the calling window without
// holding the main loop: the call is answered when the user answers the dialog.
#include <gtk/gtk.h>

#include <fmt/format.h>

#include "shell/internal/operation.hpp"
#include "common/gobject_ref.hpp"
#include "common/try.hpp"

namespace shell::detail {
namespace dialog_ops {
namespace {

// Ties a button's label to its GTK response number. `name` serves twice, as the label on the
// dialog and as the answer sent to the page, so changing or translating it changes what pages
// receive.
struct Button {
  const char* name;
  int response;
};

// The four response numbers must stay distinct, because the handler in `message` finds the chosen
// name by its number.
constexpr Button OK{"Ok", GTK_RESPONSE_OK};
constexpr Button CANCEL{"Cancel", GTK_RESPONSE_CANCEL};
constexpr Button YES{"Yes", GTK_RESPONSE_YES};
constexpr Button NO{"No", GTK_RESPONSE_NO};

// Lists the buttons in the order they are added to the dialog. The last becomes the default, so
// YesNoCancel defaults to Yes. No accepted name gives an empty list, which `message` relies on
// when it calls `back()`.
std::expected<std::vector<Button>, std::string> buttons_of(const std::optional<std::string>& name) {
  if (!name || *name == "Ok") return std::vector<Button>{OK};
  if (*name == "OkCancel") return std::vector<Button>{CANCEL, OK};
  if (*name == "YesNo") return std::vector<Button>{NO, YES};
  if (*name == "YesNoCancel") return std::vector<Button>{CANCEL, NO, YES};
  return std::unexpected(std::string("invalid args: `buttons` must be Ok, OkCancel, YesNo or YesNoCancel"));
}

// An absent kind means info; an unknown one is an error, not a fallback.
std::expected<GtkMessageType, std::string> kind_of(const std::optional<std::string>& kind) {
  if (!kind || *kind == "info") return GTK_MESSAGE_INFO;
  if (*kind == "warning") return GTK_MESSAGE_WARNING;
  if (*kind == "error") return GTK_MESSAGE_ERROR;
  return std::unexpected(std::string("invalid args: `kind` must be info, warning or error"));
}

// Reads and checks all arguments before creating the widget, so an early error return leaves no
// dialog behind. After that the answer comes from the response handler.
OpResult message(OpCall& call) {
  const std::string text = TRY(call.args.text("message", MAX_TEXT_BYTES));
  const auto title = TRY(call.args.opt_text("title", MAX_TITLE_BYTES));
  const GtkMessageType kind = TRY(kind_of(TRY(call.args.opt_text("kind", MAX_ID_BYTES))));
  const auto buttons = TRY(buttons_of(TRY(call.args.opt_text("buttons", MAX_ID_BYTES))));

  // The text goes through "%s" because GTK takes a printf format here; a percent sign in a page's
  // message would otherwise be read as a conversion. The stock buttons are turned off since the
  // loop below adds its own.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(call.window.window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                             kind, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog),
                       title ? title->c_str() : call.core.context.identity.product_name.c_str());
  for (const Button& b : buttons) gtk_dialog_add_button(GTK_DIALOG(dialog), b.name, b.response);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), buttons.back().response);

  // Keeps a copy of the responder on the heap, because the handler runs after this function has
  // returned and, as a plain C callback, can capture nothing.
  struct Pending {
    Responder responder;
  };
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
        // Closing the dialog by its title bar or Escape sends a response that belongs to none of
        // the four buttons, so the page then gets "Cancel", even from a dialog that only offered
        // Ok.
        const char* chosen = CANCEL.name;
        for (const Button& b : {OK, CANCEL, YES, NO})
          if (b.response == response) chosen = b.name;
        static_cast<Pending*>(data)->responder.resolve(chosen);
        // A response does not close a GTK dialog by itself. Destroying it also releases the
        // signal's closure, whose notify function deletes `Pending`, so the handler must not
        // delete it too.
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      new Pending{call.responder}, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
  // No result yet: the operation stays open until the handler resolves it.
  return std::nullopt;
}

// Extensions come without a dot, as "png", or as "*" for any file.
struct Filter {
  std::string name;
  std::vector<std::string> extensions;
};

// An absent list gives no filters, which is not an error. Otherwise one malformed entry refuses
// the whole list, as does a list of more than 64.
std::expected<std::vector<Filter>, std::string> filters_of(const OpArgs& args) {
  std::vector<Filter> out;
  const Json* list = args.raw("filters");
  if (list == nullptr) return out;
  const auto refused =
      std::unexpected(std::string("invalid args: `filters` must be a list of {name, extensions}"));
  if (!list->is_array() || list->size() > 64) return refused;
  for (const Json& item : *list) {
    // `contains` must come before each lookup: indexing a const JSON object with a key it lacks is
    // undefined.
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string() ||
        !item.contains("extensions") || !item["extensions"].is_array())
      return refused;
    if (item["name"].get_ref<const std::string&>().size() > MAX_TITLE_BYTES) return refused;
    Filter filter{item["name"].get<std::string>(), {}};
    for (const Json& ext : item["extensions"]) {
      if (!ext.is_string() || ext.get_ref<const std::string&>().size() > MAX_TITLE_BYTES) return refused;
      filter.extensions.push_back(ext.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// Answers with null when the user cancels, one path when `multiple` is off, and an array when it
// is on, even for a single file: "/a/b.txt" or ["/a/b.txt"].
OpResult open(OpCall& call) {
  const auto title = TRY(call.args.opt_text("title", MAX_TITLE_BYTES));
  const auto default_path = TRY(call.args.opt_path("defaultPath"));
  const bool directory = TRY(call.args.boolean("directory"));
  const bool multiple = TRY(call.args.boolean("multiple"));
  const auto filters = TRY(filters_of(call.args));

  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title ? title->c_str() : nullptr, GTK_WINDOW(call.window.window),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  if (default_path) {
    // An existing folder is opened itself. Any other path is set as a file name, which makes the
    // chooser go to its containing folder; a folder set that way would be selected in its parent
    // instead.
    if (g_file_test(default_path->c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), default_path->c_str());
    } else {
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), default_path->c_str());
    }
  }
  for (const Filter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // "png" becomes "*.png", while "*" stays as it is, because "*.*" would miss names without a
    // dot.
    for (const auto& ext : f.extensions)
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
    // The chooser takes over the new filter's floating reference, so nothing is released here.
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  }

  // `multiple` travels along because it decides the shape of the answer.
  struct Pending {
    Responder responder;
    bool multiple;
  };
  // The chooser owns itself until it is answered.
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* self, int response, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        if (response != GTK_RESPONSE_ACCEPT) {
          pending->responder.resolve(nullptr);
        } else {
          Json paths = Json::array();
          // The list and each of its names are handed over.
          g_autoptr(GSList) files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self));
          for (GSList* f = files; f != nullptr; f = f->next) {
            // The list's automatic cleanup frees only its nodes, so each name is freed at the end
            // of its own turn, after the JSON array has copied it.
            g_autofree gchar* path = static_cast<gchar*>(f->data);
            paths.push_back(path);
          }
          // GTK leaves out chosen files that have no local path, so an accepted dialog can still
          // yield none; the page then gets null, as on cancel.
          if (paths.empty()) {
            pending->responder.resolve(nullptr);
          } else {
            pending->responder.resolve(pending->multiple ? paths : paths[0]);
          }
        }
        // Drops the reference from creation. The chooser's end releases the closure, and that
        // deletes `Pending`.
        g_object_unref(self);
      }),
      new Pending{call.responder, multiple},
      [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return std::nullopt;
}

constexpr Operation OPERATIONS[] = {{"dialog|message", message}, {"dialog|open", open}};

}  // namespace
}  // namespace dialog_ops

// The span points at a table with static storage, so it stays valid for the life of the program.
std::span<const Operation> dialog_operations() {
  return dialog_ops::OPERATIONS;
}

}  // namespace shell::detail
