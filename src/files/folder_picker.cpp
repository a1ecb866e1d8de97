#include "files/folder_picker.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "base/text.hpp"
#include "shell/app.hpp"

namespace files::folder_picker {
namespace {

using Answer = std::optional<std::string>;

// Owned by the dialog's response handler; a dialog that never answers drops the promise
// unfulfilled, which the waiting caller sees as a broken channel.
struct Pending {
  std::promise<Answer> answer;
};

// Takes over the dialog's reference that `show` handed to it.
void responded(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  g_autoptr(GtkNativeDialog) owned = dialog;
  Answer chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    g_autofree gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path != nullptr) chosen = text::lossy_utf8(path);
  }
  pending->answer.set_value(std::move(chosen));
}

void show(std::unique_ptr<Pending> pending) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  g_signal_connect(dialog, "response", G_CALLBACK(responded), pending.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

std::expected<std::optional<std::string>, std::string> pick_folder(const shell::AppHandle& app) {
  // The main thread would wait here for a dialog that only it can show.
  if (shell::AppHandle::on_main_thread())
    return std::unexpected(std::string("Failed to receive folder selection"));
  auto pending = std::make_shared<std::unique_ptr<Pending>>(std::make_unique<Pending>());
  std::future<Answer> answer = (*pending)->answer.get_future();
  app.run_on_main([pending] { show(std::move(*pending)); });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("Failed to receive folder selection"));
  }
}

}  // namespace files::folder_picker
