// Events and scripts sent to pages: an event reaches a window's top document only when its origin
// may listen there (and, for an event that restates a state, when it listens to it); a large
// payload is sealed in a memory file once, on the emitting thread.
#include "shell/internal/windows.hpp"

#include <fcntl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <gio/gunixfdlist.h>

#include <fmt/format.h>

#include "common/gobject_ref.hpp"
#include "shell/sealed_text.hpp"
#include "common/unique_fd.hpp"

namespace shell {
namespace detail {

EventPayload EventPayload::of(std::string json_text) {
  EventPayload payload;
  if (!g_utf8_validate(json_text.c_str(), static_cast<gssize>(json_text.size()), nullptr)) return payload;
  payload.valid = true;
  if (json_text.size() >= sealed_text::SHARED_FROM) {
    if (sys::UniqueFd fd = sealed_text::make(json_text); fd) {
      payload.sealed = std::make_shared<const sys::UniqueFd>(std::move(fd));
      return payload;
    }
  }
  payload.text = std::move(json_text);
  return payload;
}

// An event reaches the top frame's document only when its origin is granted the listen
// operation in this window (and, for an event that restates a state, when it has a listener for
// it), and only that document (the web process drops it once another document is shown).
void send_event(const Core& core, const WindowEntry& entry, const std::string& event,
                const EventPayload& payload) {
  static const std::string LISTEN(LISTEN_OPERATION);
  const auto& document = entry.top_document;
  if (!payload.valid || !document || !core.grants.allows(entry.config.label, document->origin, LISTEN))
    return;
  if (core.restates(event) && !document->listens(event)) return;
  if (!g_utf8_validate(event.c_str(), static_cast<gssize>(event.size()), nullptr)) return;
  GVariant* params = g_variant_new("(tsss)", document->id, document->origin.c_str(), event.c_str(),
                                   payload.sealed ? "" : payload.text.c_str());
  WebKitUserMessage* message = nullptr;
  if (payload.sealed) {
    // Each message takes a descriptor of its own.
    const int copy = fcntl(payload.sealed->get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      g_variant_unref(g_variant_ref_sink(params));
      return;
    }
    const auto fds = sys::adopt(g_unix_fd_list_new_from_array(&copy, 1));  // takes the descriptor
    message = webkit_user_message_new_with_fd_list("shell-event", params, fds.get());
  } else {
    message = webkit_user_message_new("shell-event", params);
  }
  webkit_web_view_send_message_to_page(entry.view, message, nullptr, nullptr, nullptr);
}

bool Core::hears(const std::string& label, std::string_view event) const {
  const WindowEntry* entry = find(label);
  return entry != nullptr && entry->top_document && entry->top_document->may_listen &&
         entry->top_document->listens(event);
}

}  // namespace detail

// ---- AppHandle: events and scripts to pages ----

using detail::WindowEntry;

void AppHandle::emit(const std::string& event, const Json& payload) const {
  emit_serialized(event, detail::dump(payload));
}

void AppHandle::emit_to(const std::string& label, const std::string& event, const Json& payload) const {
  emit_to_serialized(label, event, detail::dump(payload));
}

// The payload is checked, and a large one sealed, on the emitting thread: the main thread only
// hands it on.
void AppHandle::emit_serialized(const std::string& event, std::string json_payload) const {
  auto core = core_;
  // A handle of no application (a unit test's) posts what never runs.
  const bool is_restated = core && core->restates(event);
  if (is_restated) {
    std::lock_guard lock(core->unheard.mutex);
    if (core->unheard.events.contains(event)) return;
  }
  run_on_main([core, event, is_restated, payload = detail::EventPayload::of(std::move(json_payload))] {
    bool heard = false;
    for (auto& [label, entry] : core->windows) {
      detail::send_event(*core, *entry, event, payload);
      heard = heard || core->hears(label, event);
    }
    if (is_restated && !heard) {
      std::lock_guard lock(core->unheard.mutex);
      core->unheard.events.insert(event);
    }
  });
}

bool AppHandle::unheard(const std::string& event, std::function<void()> wake) const {
  if (!core_) return false;
  std::lock_guard lock(core_->unheard.mutex);
  if (!core_->unheard.events.contains(event)) return false;
  core_->unheard.wakes.insert_or_assign(event, std::move(wake));
  return true;
}

void AppHandle::emit_to_serialized(const std::string& label, const std::string& event,
                                   std::string json_payload) const {
  auto core = core_;
  run_on_main([core, label, event, payload = detail::EventPayload::of(std::move(json_payload))] {
    if (WindowEntry* entry = core->find(label)) detail::send_event(*core, *entry, event, payload);
  });
}

void AppHandle::eval(const std::string& label, const std::string& script) const {
  auto core = core_;
  run_on_main([core, label, script] {
    if (WindowEntry* entry = core->find(label))
      webkit_web_view_evaluate_javascript(entry->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
  });
}

void AppHandle::eval_result(const std::string& label, const std::string& script,
                            std::function<void(std::expected<Json, std::string>)> done) const {
  auto core = core_;
  run_on_main([core, label, script, done = std::move(done)]() mutable {
    WindowEntry* entry = core->find(label);
    if (entry == nullptr) {
      detail::guarded("eval result",
                      [&] { done(std::unexpected(fmt::format("window {} not found", label))); });
      return;
    }
    using Done = std::function<void(std::expected<Json, std::string>)>;
    auto* boxed = new Done(std::move(done));
    webkit_web_view_evaluate_javascript(
        entry->view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> callback(static_cast<Done*>(data));
          g_autoptr(GError) error = nullptr;
          g_autoptr(JSCValue) value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          std::expected<Json, std::string> answer;
          if (value == nullptr) {
            answer = std::unexpected(std::string(error ? error->message : "evaluation failed"));
          } else {
            g_autofree char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            answer = text ? Json::parse(text, nullptr, false) : Json();
          }
          detail::guarded("eval result", [&] { (*callback)(std::move(answer)); });
        },
        boxed);
  });
}

}  // namespace shell
