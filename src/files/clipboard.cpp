/*
 * Checks a path, resolves it to a canonical path and a file URI, and hands GTK an offer from which
 * later pastes are answered. copy_file does the checks in order, builds the target table and
 * registers provide and release as callbacks sharing one heap-allocated Offer. GTK calls provide
 * for each request, with the number of the chosen target, and release when the contents are
 * replaced. The texts are built only when a paste asks for them, so the Offer has to outlive
 * copy_file.
 */
#include "files/clipboard.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/errno_message.hpp"
#include "files/file_ops.hpp"
#include "base/text.hpp"
#include "shell/app.hpp"

namespace files::clipboard {
namespace {

// These numbers go into the target table and come back to provide as info, so the table and the
// switch must agree on them.
enum Target : guint { GNOME_COPIED_FILES = 1, URI_LIST, TEXT };

// What the clipboard offers while we own it; freed when another owner takes it.
struct Offer {
  std::string path;  // canonical, as text
  // Built from the canonical bytes, not from the text above, so a name that is not UTF-8 survives
  // percent-encoded.
  std::string uri;
};

void provide(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto* offer = static_cast<const Offer*>(data);
  switch (info) {
    case GNOME_COPIED_FILES: {
      const std::string text = "copy\n" + offer->uri;
      gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                             reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
      break;
    }
    case URI_LIST: {
      const std::string text = offer->uri + "\r\n";
      gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                             reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
      break;
    }
    default:
      gtk_selection_data_set_text(selection, offer->path.c_str(), static_cast<gint>(offer->path.size()));
      break;
  }
}

void release(GtkClipboard*, gpointer data) {
  delete static_cast<Offer*>(data);
}

// The table of targets the clipboard is offered with.
class OfferedTargets {
 public:
  OfferedTargets() {
    g_autoptr(GtkTargetList) list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(list, gdk_atom_intern_static_string("x-special/gnome-copied-files"), 0,
                        GNOME_COPIED_FILES);
    gtk_target_list_add(list, gdk_atom_intern_static_string("text/uri-list"), 0, URI_LIST);
    gtk_target_list_add_text_targets(list, TEXT);
    // The table is an allocation of its own, so the list can go when the constructor ends.
    entries_ = gtk_target_table_new_from_list(list, &count_);
  }
  OfferedTargets(const OfferedTargets&) = delete;
  OfferedTargets& operator=(const OfferedTargets&) = delete;
  ~OfferedTargets() { gtk_target_table_free(entries_, count_); }

  const GtkTargetEntry* entries() const { return entries_; }
  guint count() const { return static_cast<guint>(count_); }

 private:
  GtkTargetEntry* entries_ = nullptr;
  gint count_ = 0;
};

}  // namespace

std::expected<void, std::string> copy_file(std::string_view page_path) {
  const std::string sent(page_path);
  // stat would stop at the NUL byte and check a different, shorter path.
  if (page_path.find('\0') != std::string_view::npos)
    return std::unexpected(fmt::format("File not found: {}", text::lossy_utf8(sent)));
  struct stat st {};
  // stat follows links, so a link to a regular file passes, and realpath then puts its target on
  // the clipboard.
  if (::stat(sent.c_str(), &st) != 0) return std::unexpected(fmt::format("File not found: {}", sent));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("Path is not a file: {}", sent));
  // GLib's allocator is the system's, so g_free releases what realpath allocated.
  g_autofree char* resolved = ::realpath(sent.c_str(), nullptr);
  if (resolved == nullptr)
    return std::unexpected(fmt::format("Failed to resolve path: {}", sys::errno_message()));
  const std::string canonical = resolved;

  if (!shell::AppHandle::on_main_thread())
    return std::unexpected(std::string("Failed to copy file to clipboard: not on the main thread"));
  g_autoptr(GError) error = nullptr;
  g_autofree gchar* uri = g_filename_to_uri(canonical.c_str(), nullptr, &error);
  if (uri == nullptr)
    return std::unexpected(fmt::format("Failed to copy file to clipboard: {}", error->message));

  const OfferedTargets targets;
  // The clipboard owns the offer once it is taken (and frees it through `release`).
  auto offer = std::make_unique<Offer>(Offer{text::lossy_utf8(canonical), uri});
  GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // When this fails GTK ignores both callbacks, so the unique_ptr still owns the offer and frees
  // it on return.
  if (!gtk_clipboard_set_with_data(board, targets.entries(), targets.count(), provide, release, offer.get()))
    return std::unexpected(std::string("Failed to copy file to clipboard: the clipboard could not be taken"));
  (void)offer.release();
  // A null list means every offered form, so a clipboard manager may keep them after the program
  // ends.
  gtk_clipboard_set_can_store(board, nullptr, 0);
  return {};
}

}  // namespace files::clipboard
