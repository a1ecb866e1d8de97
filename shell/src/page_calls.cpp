// Page calls: a call from a page checked against the access table, parsed and handed to the
// program's handler, its answer sent back; events and scripts sent to pages.
#include "shell/internal/windows.hpp"

#include "args_json.hpp"
#include "shell/internal/operation.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <memory>
#include <string_view>

#include <gio/gunixfdlist.h>

#include <fmt/format.h>

#include "shell/gobject_ref.hpp"
#include "shell/sealed_text.hpp"
#include "shell/unique_fd.hpp"

namespace shell {
namespace detail {

// An event reaches the top frame's document only when its origin is granted the listen
// operation in this window (and, for an event that restates a state, when it has a listener for
// it), and only that document (the web process drops it once another document is shown).
void send_event(const Core& core, const WindowEntry& entry, const std::string& event,
                const std::string& payload) {
  static const std::string LISTEN(LISTEN_OPERATION);
  const auto& document = entry.top_document;
  if (!document || !core.grants.allows(entry.config.label, document->origin, LISTEN)) return;
  if (std::ranges::find(core.context.restated_events, event) != core.context.restated_events.end() &&
      !document->listens(event))
    return;
  if (!g_utf8_validate(event.c_str(), static_cast<gssize>(event.size()), nullptr) ||
      !g_utf8_validate(payload.c_str(), static_cast<gssize>(payload.size()), nullptr))
    return;
  GVariant* params =
      g_variant_new("(tsss)", document->id, document->origin.c_str(), event.c_str(), payload.c_str());
  webkit_web_view_send_message_to_page(entry.view, webkit_user_message_new("shell-event", params), nullptr,
                                       nullptr, nullptr);
}

// A granted page call on its way to its command.
struct Arrival {
  Ref<WebKitWebView> view;  // the calling web view, kept to tell it from a later one
  std::string label;
  std::string origin;  // the calling document's, as the web process read it
  bool main_frame = false;
  std::string command;
  Responder responder;
  std::expected<Json, ArgsRefusal> parsed = std::unexpected(ArgsRefusal{});
  bool ready = false;  // its arguments are read (main thread only)
};

namespace {

// The bytes of a byte array, with their length (valid while `array` lives).
std::string_view bytes_of(const Ref<GVariant>& array) {
  gsize size = 0;
  const void* data = g_variant_get_fixed_array(array.get(), &size, 1);
  return data ? std::string_view(static_cast<const char*>(data), size) : std::string_view();
}

// ---- page calls ----

// The top frame announces each document it shows, with the document's security origin and
// the events it already has listeners for (a document back from the back-forward cache has
// some).
void on_document(Core* core, WebKitWebView* view, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tsas)"))) return;
  guint64 id = 0;
  const char* origin = nullptr;
  g_autoptr(GVariantIter) events = nullptr;
  g_variant_get(params, "(t&sas)", &id, &origin, &events);
  WindowEntry* entry = core->find(label_of(view));
  if (entry == nullptr || entry->view != view) return;
  WindowEntry::Document document{.id = id, .origin = origin};
  const char* event = nullptr;
  while (g_variant_iter_next(events, "&s", &event)) document.add_listened(event);
  entry->top_document = std::move(document);
}

// The top frame's document has its first listener for an event.
void on_listening(Core* core, WebKitWebView* view, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tss)"))) return;
  guint64 id = 0;
  const char* origin = nullptr;
  const char* event = nullptr;
  g_variant_get(params, "(t&s&s)", &id, &origin, &event);
  WindowEntry* entry = core->find(label_of(view));
  if (entry == nullptr || entry->view != view || !entry->top_document) return;
  auto& document = *entry->top_document;
  if (document.id == id && document.origin == origin) document.add_listened(event);
}

// Runs one granted call whose arguments are ready: the shell's own operations here, program
// commands through the program's handler. A call whose window went while its arguments were
// read is dropped (its page went with it).
void run_call(Core* core, Arrival& call) {
  const Responder& responder = call.responder;
  WindowEntry* entry = core->find(call.label);
  if (entry == nullptr || entry->view != call.view.get()) return;
  if (!call.parsed) {
    responder.reject(refusal_text(call.parsed.error(), call.command));
    return;
  }
  // The shell's own operations ("family|operation") are answered here; the program never
  // sees them.
  if (const Operation* op = find_operation(call.command)) {
    OpCall op_call{*core, *entry, OpArgs(*call.parsed), responder};
    try {
      run_operation(*op, op_call);
    } catch (const std::exception& e) {
      responder.reject(fmt::format("{} failed unexpectedly: {}", call.command, e.what()));
    }
    return;
  }

  Invocation invocation{.window = call.label,
                        .origin = normalize_origin(call.origin),
                        .main_frame = call.main_frame,
                        .command = call.command,
                        .args = std::move(*call.parsed),
                        .responder = responder};
  bool known = false;
  try {
    known = core->handler && core->handler(invocation);
  } catch (const std::exception& e) {
    responder.reject(fmt::format("{} failed unexpectedly: {}", call.command, e.what()));
    return;
  } catch (...) {
    responder.reject(fmt::format("{} failed unexpectedly: unknown panic", call.command));
    return;
  }
  if (!known && !responder.answered()) responder.reject(fmt::format("Command {} not found", call.command));
}

// Runs the calls at the head of the queue whose arguments are ready, in arrival order.
void run_ready_calls(Core* core) {
  while (!core->arrivals.empty() && core->arrivals.front()->ready) {
    const std::shared_ptr<Arrival> call = std::move(core->arrivals.front());
    core->arrivals.pop_front();
    run_call(core, *call);
  }
}

// Reads a large argument text off the main thread; the call is marked ready on the main thread.
void parse_aside(Core* core, const std::shared_ptr<Arrival>& call, UniqueFd fd) {
  auto work = [weak = core->self, call, fd = std::move(fd)]() mutable {
    call->parsed = parse_args_file(fd.get());
    fd.reset();
    post_main([weak, call] {
      if (const auto core = weak.lock()) {
        call->ready = true;
        run_ready_calls(core.get());
      }
    });
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    work();  // no thread to be had: read it here
  }
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  auto* core = static_cast<Core*>(data);
  const char* name = webkit_user_message_get_name(message);
  if (std::strcmp(name, "shell-document") == 0) {
    on_document(core, view, message);
    return TRUE;
  }
  if (std::strcmp(name, "shell-listening") == 0) {
    on_listening(core, view, message);
    return TRUE;
  }
  if (std::strcmp(name, "shell-invoke") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ayaysb)"))) return FALSE;
  // Name and arguments come with their lengths: a NUL is part of them, never their end.
  const auto name_array = adopt(g_variant_get_child_value(params, 0));
  const auto args_array = adopt(g_variant_get_child_value(params, 1));
  const std::string command(bytes_of(name_array));
  const std::string_view args = bytes_of(args_array);
  const char* origin = nullptr;
  gboolean main_frame = FALSE;
  g_variant_get_child(params, 2, "&s", &origin);
  g_variant_get_child(params, 3, "b", &main_frame);

  auto state = std::make_shared<CallState>();
  state->message = retain(message);
  state->command = command;
  Responder responder(state);
  const std::string label = label_of(view);

  // The access check comes before anything of the command runs, arguments included. The
  // origin is the calling document's, read by the web process from WebKit's own state. The
  // window is judged by its whole label, and only when that label names this very web view.
  const WindowEntry* caller = core->find(label);
  if (caller == nullptr || caller->view != view || !core->grants.allows(label, origin, command)) {
    responder.reject(fmt::format("Command {} not allowed by ACL", command));
    return TRUE;
  }

  // Granted calls run in the order they came. A large argument text (in a sealed memory file)
  // is parsed off the main thread; the calls after it wait in the queue, the main thread does
  // not.
  auto call = std::make_shared<Arrival>(Arrival{.view = retain(view),
                                                .label = label,
                                                .origin = origin,
                                                .main_frame = main_frame != FALSE,
                                                .command = command,
                                                .responder = responder});
  core->arrivals.push_back(call);
  if (GUnixFDList* fds = webkit_user_message_get_fd_list(message); fds != nullptr) {
    UniqueFd fd(g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1);
    if (fd) {
      parse_aside(core, call, std::move(fd));
      return TRUE;
    }
  } else if (!args.empty()) {
    // The text is followed by its terminating NUL.
    call->parsed = parse_args(args.data(), args.size() - 1);
  }
  call->ready = true;
  run_ready_calls(core);
  return TRUE;
}

}  // namespace

void connect_page_calls(WebKitWebView* view, Core* core) {
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), core);
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void CallState::answer(bool ok, std::string json_text) {
  if (answered.exchange(true)) return;
  if (!message) return;
  // Shared so the task stays copyable; the reference goes with the last copy.
  auto target = std::make_shared<Ref<WebKitUserMessage>>(std::move(message));
  // A large answer is written to a sealed memory file here, on the thread that made it, so the
  // main thread only hands the file on instead of copying the text into the message.
  auto shared = std::make_shared<UniqueFd>();
  if (json_text.size() >= sealed_text::SHARED_FROM) {
    *shared = sealed_text::make(json_text);
    if (*shared) json_text.clear();
  }
  auto send = [target, ok, text = std::move(json_text), shared] {
    GVariant* params = g_variant_new("(bs)", ok, text.c_str());
    WebKitUserMessage* reply = nullptr;
    if (*shared) {
      const int taken = shared->release();
      const auto fds = adopt(g_unix_fd_list_new_from_array(&taken, 1));  // takes the descriptor
      reply = webkit_user_message_new_with_fd_list("shell-reply", params, fds.get());
    } else {
      reply = webkit_user_message_new("shell-reply", params);
    }
    webkit_user_message_send_reply(target->get(), reply);
  };
  if (AppHandle::on_main_thread()) {
    send();
  } else {
    post_main(send);
  }
}

CallState::~CallState() {
  if (!answered.load()) answer(false, dump(fmt::format("Command {} was dropped without an answer", command)));
}

}  // namespace detail

// ---- Responder ----

// ---- Responder ----

Responder::Responder(std::shared_ptr<detail::CallState> state) : state_(std::move(state)) {}
std::string page_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

void Responder::resolve(const Json& value) const {
  state_->answer(true, detail::dump(value));
}
void Responder::reject(const Json& value) const {
  state_->answer(false, detail::dump(value));
}
void Responder::resolve_serialized(std::string json_text) const {
  state_->answer(true, std::move(json_text));
}
void Responder::reject_serialized(std::string json_text) const {
  state_->answer(false, std::move(json_text));
}
bool Responder::answered() const {
  return state_->answered.load();
}

// ---- AppHandle: events and scripts to pages ----

using detail::WindowEntry;

void AppHandle::emit(const std::string& event, const Json& payload) const {
  emit_serialized(event, detail::dump(payload));
}

void AppHandle::emit_to(const std::string& label, const std::string& event, const Json& payload) const {
  emit_to_serialized(label, event, detail::dump(payload));
}

void AppHandle::emit_serialized(const std::string& event, std::string json_payload) const {
  auto core = core_;
  run_on_main([core, event, text = std::move(json_payload)] {
    for (auto& [label, entry] : core->windows) detail::send_event(*core, *entry, event, text);
  });
}

void AppHandle::emit_to_serialized(const std::string& label, const std::string& event,
                                   std::string json_payload) const {
  auto core = core_;
  run_on_main([core, label, event, text = std::move(json_payload)] {
    if (WindowEntry* entry = core->find(label)) detail::send_event(*core, *entry, event, text);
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
