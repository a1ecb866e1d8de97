// Downloads: where a download goes (a fresh name in the user's download folder), and the
// window's download hook told when one starts and ends.
#include "shell/internal/windows.hpp"

#include <string>

#include <fmt/format.h>

namespace shell::detail {

namespace {

// Set on the download object by the "failed" handler and read by the "finished" handler: WebKit
// emits "finished" after a failure too, and that signal carries no result of its own.
constexpr const char* FAILED_KEY = "shell-download-failed";

// Writes the window's label to `label` even if that window has no hook; with no web view left,
// `label` stays as it was. The returned pointer points into the window's entry, so it must not be
// kept beyond the entry.
DownloadHook* download_hook(Core* core, WebKitDownload* download, std::string& label) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (view == nullptr) return nullptr;
  label = label_of(view);
  WindowEntry* entry = core->find(label);
  return entry && entry->options.on_download ? &entry->options.on_download : nullptr;
}

std::string download_url(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

std::string unique_download_path(const std::string& suggested) {
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::string folder = special ? special : std::string(g_get_home_dir()) + "/Downloads";
  g_mkdir_with_parents(folder.c_str(), 0755);
  // Only the last component of the suggestion is kept, so "../../notes.txt" lands in the download
  // folder as notes.txt.
  g_autofree gchar* base = g_path_get_basename(suggested.empty() ? "download" : suggested.c_str());
  std::string name = base;
  if (name == "." || name == ".." || name == "/" || name.empty()) name = "download";
  std::string path = folder + "/" + name;
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".profile" becomes ".profile (1)", not "
  // (1).profile".
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = stem.size() == name.size() ? "" : name.substr(dot);
  for (int n = 1; g_file_test(path.c_str(), G_FILE_TEST_EXISTS) && n < 10000; ++n)
    path = fmt::format("{}/{} ({}){}", folder, stem, n, ext);
  return path;
}

// Proposes a fresh path, lets the window's hook see the event, then reads the path back from that
// same event. TRUE is returned on the cancelling branches too, as the decision has been made here
// either way.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* core = static_cast<Core*>(data);
  DownloadEvent event{DownloadEvent::Kind::Started,
                      {},
                      download_url(download),
                      unique_download_path(suggested ? suggested : ""),
                      false};
  // Assigned only when the hook returns, so a window without a hook lets its downloads go ahead.
  bool allow = true;
  if (DownloadHook* hook = download_hook(core, download, event.window))
    guarded("download hook", [&] { allow = (*hook)(event); });
  if (!allow || !event.path) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // The conversion needs an absolute path and gives null for a relative one, which cancels the
  // download.
  g_autofree gchar* uri = g_filename_to_uri(event.path->c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, uri);
  return TRUE;
}

// A cancelled download also comes through here, since WebKit reports cancelling as a failure.
void on_download_failed(WebKitDownload* download, GError*, gpointer) {
  g_object_set_data(G_OBJECT(download), FAILED_KEY, GINT_TO_POINTER(1));
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* core = static_cast<Core*>(data);
  DownloadEvent event{DownloadEvent::Kind::Finished,
                      {},
                      download_url(download),
                      std::nullopt,
                      g_object_get_data(G_OBJECT(download), FAILED_KEY) == nullptr};
  // The path stays unset when no destination was ever chosen or when it is not a local file URI.
  if (const char* destination = webkit_download_get_destination(download)) {
    g_autofree gchar* path = g_filename_from_uri(destination, nullptr, nullptr);
    if (path != nullptr) event.path = path;
  }
  if (DownloadHook* hook = download_hook(core, download, event.window))
    guarded("download hook", [&] { (*hook)(event); });
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), data);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), data);
}

}  // namespace

void connect_downloads(WebKitWebContext* context, Core* core) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), core);
}

}  // namespace shell::detail
