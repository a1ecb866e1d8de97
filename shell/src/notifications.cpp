// The notification thread and the libnotify calls made on it.
#include "shell/notifications.hpp"

#include <glib.h>
#include <libnotify/notify.h>
#include <pthread.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/gobject_ref.hpp"
#include "shell/page_limits.hpp"
#include "common/try.hpp"

namespace shell::notifications {
namespace {

std::mutex APP_NAME_MUTEX;
std::string APP_NAME = "Application";

// The thread's context; made once, lives with the process (the thread never ends).
GMainContext* worker_context() {
  static GMainContext* const context = [] {
    GMainContext* ctx = g_main_context_new();
    std::thread([ctx] {
      pthread_setname_np(pthread_self(), "notifications");
      g_main_context_push_thread_default(ctx);
      GMainLoop* loop = g_main_loop_new(ctx, FALSE);
      g_main_loop_run(loop);
    }).detach();
    return ctx;
  }();
  return context;
}

// Runs `job` on the notification thread.
void on_worker(std::function<void()> job) {
  auto* boxed = new std::function<void()>(std::move(job));
  g_main_context_invoke_full(
      worker_context(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& e) {
          g_warning("notification task failed: %s", e.what());
        } catch (...) {
          g_warning("notification task failed");
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Worker thread only from here on.

struct Entry {
  Shown shown;
  sys::Ref<NotifyNotification> notification;  // held here until closed
  ActionFn on_action;
  ClosedFn on_closed;
};
std::vector<std::unique_ptr<Entry>> ACTIVE;

std::expected<void, std::string> ready() {
  if (notify_is_initted()) return {};
  std::string name;
  {
    std::lock_guard lock(APP_NAME_MUTEX);
    name = APP_NAME;
  }
  if (!notify_init(name.c_str()))
    return std::unexpected(std::string("the notification library cannot start"));
  return {};
}

std::string error_text(const GError* error) {
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

std::string escaped(const std::string& text) {
  g_autofree gchar* markup = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  return markup;
}

std::expected<std::vector<std::string>, std::string> server_caps() {
  TRY(ready());
  // libnotify reports no error for this call: an answer naming the server tells it is there.
  g_autofree gchar* name = nullptr;
  g_autofree gchar* vendor = nullptr;
  g_autofree gchar* version = nullptr;
  g_autofree gchar* protocol = nullptr;
  if (!notify_get_server_info(&name, &vendor, &version, &protocol))
    return std::unexpected(std::string("no notification server answers on the session bus"));
  std::vector<std::string> out;
  // The list and each of its strings are handed over.
  g_autoptr(GList) caps = notify_get_server_caps();
  for (GList* c = caps; c != nullptr; c = c->next) {
    g_autofree gchar* cap = static_cast<gchar*>(c->data);
    out.emplace_back(cap);
  }
  return out;
}

Entry* find_entry(NotifyNotification* n) {
  for (auto& e : ACTIVE)
    if (e->notification.get() == n) return e.get();
  return nullptr;
}

void on_closed_signal(NotifyNotification* n, gpointer) {
  const auto it =
      std::find_if(ACTIVE.begin(), ACTIVE.end(), [&](const auto& e) { return e->notification.get() == n; });
  if (it == ACTIVE.end()) return;
  std::unique_ptr<Entry> entry = std::move(*it);
  ACTIVE.erase(it);
  // The notification's reference goes with the entry, after its listener has heard of it.
  if (entry->on_closed) entry->on_closed(entry->shown.id);
}

void on_action_signal(NotifyNotification* n, char* action, gpointer) {
  if (Entry* e = find_entry(n); e != nullptr && e->on_action) e->on_action(e->shown.id, action ? action : "");
}

std::expected<std::uint32_t, std::string> show_now(const Notification& n, ActionFn on_action,
                                                   ClosedFn on_closed) {
  TRY(ready());
  // The "default" action (a click on the body) is offered to every server: one without
  // actions just never reports it. Other actions need a server that shows them. Without a
  // server, the show itself fails with the bus's own error text.
  const bool buttons =
      std::any_of(n.actions.begin(), n.actions.end(), [](const auto& a) { return a.first != "default"; });
  if (buttons) {
    const auto caps = TRY(server_caps());
    if (std::find(caps.begin(), caps.end(), "actions") == caps.end())

      return std::unexpected(std::string("the notification server does not offer actions"));
  }
  // The summary is plain text to every server. The body is markup only to a server that says
  // so: there it is escaped to show as written; anywhere else an escape would show as typed.
  std::string body = n.body;
  if (const auto caps = server_caps();
      caps && std::find(caps->begin(), caps->end(), "body-markup") != caps->end())
    body = escaped(body);
  auto notification = sys::adopt(
      notify_notification_new(n.title.c_str(), body.c_str(), n.icon.empty() ? nullptr : n.icon.c_str()));
  if (!n.desktop_entry.empty())
    notify_notification_set_hint_string(notification.get(), "desktop-entry", n.desktop_entry.c_str());
  for (const auto& [id, label] : n.actions)
    notify_notification_add_action(notification.get(), id.c_str(), label.c_str(), on_action_signal, nullptr,
                                   nullptr);
  g_signal_connect(notification.get(), "closed", G_CALLBACK(on_closed_signal), nullptr);
  g_autoptr(GError) error = nullptr;
  if (!notify_notification_show(notification.get(), &error)) return std::unexpected(error_text(error));
  gint id = 0;
  g_object_get(notification.get(), "id", &id, nullptr);
  ACTIVE.push_back(std::make_unique<Entry>(Entry{{static_cast<std::uint32_t>(id), n.title, n.body},
                                                 std::move(notification),
                                                 std::move(on_action),
                                                 std::move(on_closed)}));
  return static_cast<std::uint32_t>(id);
}

}  // namespace

void set_app_name(const std::string& name) {
  static std::once_flag once;
  std::call_once(once, [&] {
    std::lock_guard lock(APP_NAME_MUTEX);
    APP_NAME = name;
  });
}

void show(Notification n, ActionFn on_action, ClosedFn on_closed, Done<std::uint32_t> done) {
  // What pages send is bounded before it is handed to the server.
  if (n.title.size() > MAX_TITLE_BYTES)
    return done(std::unexpected(fmt::format("the title is longer than {} bytes", MAX_TITLE_BYTES)));
  if (n.body.size() > MAX_TEXT_BYTES)
    return done(std::unexpected(fmt::format("the body is longer than {} bytes", MAX_TEXT_BYTES)));
  on_worker(
      [n = std::move(n), on_action = std::move(on_action), on_closed = std::move(on_closed),
       done = std::move(done)]() mutable { done(show_now(n, std::move(on_action), std::move(on_closed))); });
}

void close(std::uint32_t id, Done<void> done) {
  on_worker([id, done = std::move(done)] {
    const auto it =
        std::find_if(ACTIVE.begin(), ACTIVE.end(), [&](const auto& e) { return e->shown.id == id; });
    if (it == ACTIVE.end()) return done({});
    g_autoptr(GError) error = nullptr;
    // The server answers with a "closed" signal, which drops the entry.
    if (!notify_notification_close((*it)->notification.get(), &error))
      return done(std::unexpected(error_text(error)));
    done({});
  });
}

void active(Done<std::vector<Shown>> done) {
  on_worker([done = std::move(done)] {
    std::vector<Shown> out;
    for (const auto& e : ACTIVE) out.push_back(e->shown);
    done(std::move(out));
  });
}

void capabilities(Done<std::vector<std::string>> done) {
  on_worker([done = std::move(done)] { done(server_caps()); });
}

}  // namespace shell::notifications
