// Page calls: a call from a page checked against the access table, parsed and handed to the
// program's handler, its answer sent back (events and scripts to pages: page_events.cpp).
#include "shell/internal/windows.hpp"

#include "args_json.hpp"
#include "shell/internal/operation.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gunixfdlist.h>

#include <fmt/format.h>

#include "common/gobject_ref.hpp"
#include "shell/page_limits.hpp"
#include "shell/sealed_text.hpp"
#include "common/unique_fd.hpp"

namespace shell {
namespace detail {

// A granted page call on its way to its command.
struct Arrival {
  sys::Ref<WebKitWebView> view;  // the calling web view, kept to tell it from a later one
  std::string label;
  std::string origin;  // the calling document's, as the web process read it
  bool main_frame = false;
  std::string command;
  Responder responder;
  std::expected<Json, ArgsRefusal> parsed = std::unexpected(ArgsRefusal{});
  std::size_t args_size = 0;  // bytes of its argument text
  bool ready = false;         // its arguments are read (main thread only)
  ByteArgument bytes;         // its operation's bytes argument, kept compact and bounded as it is read
};

namespace {

// The bytes of a byte array, with their length (valid while `array` lives).
std::string_view bytes_of(const sys::Ref<GVariant>& array) {
  gsize size = 0;
  const void* data = g_variant_get_fixed_array(array.get(), &size, 1);
  return data ? std::string_view(static_cast<const char*>(data), size) : std::string_view();
}

// ---- page calls ----

void run_listening_hooks(Core* core, const std::string& label) {
  std::map<std::string, std::function<void()>, std::less<>> wakes;
  {
    std::lock_guard lock(core->unheard.mutex);
    core->unheard.events.clear();
    wakes.swap(core->unheard.wakes);
  }
  for (const auto& [event, wake] : wakes) guarded("listening wake", wake);
  for (const auto& hook : core->listening_hooks) guarded("listening hook", [&] { hook(*core, label); });
}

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
  WindowEntry* entry = entry_of(*core, view);
  if (entry == nullptr) return;
  static const std::string LISTEN(LISTEN_OPERATION);
  WindowEntry::Document document{
      .id = id, .origin = origin, .may_listen = core->grants.allows(entry->config.label, origin, LISTEN)};
  const char* event = nullptr;
  while (document.may_listen && g_variant_iter_next(events, "&s", &event)) document.add_listened(event);
  const bool listens = !document.listened.empty() || document.listens_to_all;
  entry->top_document = std::move(document);
  if (listens) run_listening_hooks(core, entry->config.label);
}

// The top frame's document has its first listener for an event.
void on_listening(Core* core, WebKitWebView* view, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tss)"))) return;
  guint64 id = 0;
  const char* origin = nullptr;
  const char* event = nullptr;
  g_variant_get(params, "(t&s&s)", &id, &origin, &event);
  WindowEntry* entry = entry_of(*core, view);
  if (entry == nullptr || !entry->top_document) return;
  auto& document = *entry->top_document;
  if (document.id != id || document.origin != origin) return;
  document.add_listened(event);
  if (document.listens(event)) run_listening_hooks(core, entry->config.label);
}

// Runs one granted call whose arguments are ready: the shell's own operations here, program
// commands through the program's handler.
void run_call(Core* core, WindowEntry& entry, const std::shared_ptr<Arrival>& arrival) {
  Arrival& call = *arrival;
  const Responder& responder = call.responder;
  if (!call.parsed) {
    responder.reject(refusal_text(call.parsed.error(), call.command));
    return;
  }
  // The shell's own operations ("family|operation") are answered here; the program never
  // sees them.
  if (const Operation* op = find_operation(call.command)) {
    // Work an operation hands off the main thread keeps the arguments alive through this.
    const std::shared_ptr<const Json> held(arrival, &*call.parsed);
    OpCall op_call{*core, entry, OpArgs(*held), responder, call.args_size, held};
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

// Runs the calls at the head of the window's queue whose arguments are ready, in arrival order.
// A call may close its own window: the queue is looked up again after each.
void run_ready_calls(Core* core, const std::string& label, WebKitWebView* view) {
  while (true) {
    WindowEntry* entry = core->find(label);
    if (entry == nullptr || entry->view != view || entry->arrivals.empty() || !entry->arrivals.front()->ready)
      return;
    std::shared_ptr<Arrival> call = std::move(entry->arrivals.front());
    entry->arrivals.pop_front();
    run_call(core, *entry, call);
    // A large argument's value is freed off the main thread too (unless work handed off it
    // still holds it, which frees it there).
    if (call->args_size >= sealed_text::SHARED_FROM && call->parsed && call.use_count() == 1)
      core->argument_readers->post(label, [value = std::move(*call->parsed)] { (void)value; });
  }
}

// What of a call's arguments came in memory files: their text, when it was too large for the
// message, and the long strings sent beside it.
struct ArgsFiles {
  sys::UniqueFd text;
  std::vector<StringAside> strings;
};

// The bytes of a received text file, without its terminating NUL (0 for a file that may not be
// read, which its reading then refuses).
std::size_t text_file_size(const sys::UniqueFd& fd) {
  return sealed_text::sealed_size(fd.get()).value_or(1) - 1;
}

// Takes a call's memory files: the text's first when the message holds none (`text_in_file`),
// then one for each key of `keys` (a byte array each). False when their count does not match or
// one cannot be taken.
bool take_args_files(WebKitUserMessage* message, bool text_in_file, GVariant* keys, ArgsFiles& files) {
  GUnixFDList* list = webkit_user_message_get_fd_list(message);
  const gsize key_count = g_variant_n_children(keys);
  const gsize count = list != nullptr ? static_cast<gsize>(g_unix_fd_list_get_length(list)) : 0;
  if (count != (text_in_file ? 1 : 0) + key_count) return false;
  gint index = 0;
  if (text_in_file) {
    files.text = sys::UniqueFd(g_unix_fd_list_get(list, index++, nullptr));
    if (!files.text) return false;
  }
  for (gsize i = 0; i < key_count; ++i) {
    const auto key = sys::adopt(g_variant_get_child_value(keys, i));
    files.strings.push_back(
        {std::string(bytes_of(key)), sys::UniqueFd(g_unix_fd_list_get(list, index++, nullptr))});
    if (!files.strings.back().fd) return false;
  }
  return true;
}

// Reads a call's argument files off the main thread (parsing its text, when that came in one,
// then adding the strings beside it); the call is marked ready on the main thread. A call whose
// window went meanwhile went with that window's queue (its page went too).
void parse_aside(Core* core, const std::shared_ptr<Arrival>& call, ArgsFiles files) {
  auto held = std::make_shared<ArgsFiles>(std::move(files));
  const auto posted = core->argument_readers->post(call->label, [weak = core->self, call, held] {
    if (held->text) call->parsed = parse_args_file(held->text.get(), call->bytes);
    if (call->parsed) {
      if (auto attached = attach_strings(*call->parsed, held->strings); !attached)
        call->parsed = std::unexpected(std::move(attached.error()));
    }
    *held = ArgsFiles();
    post_main([weak, call] {
      if (const auto core = weak.lock()) {
        call->ready = true;
        run_ready_calls(core.get(), call->label, call->view.get());
      }
    });
  });
  if (posted != WorkQueue::Posted::queued) {
    call->parsed = std::unexpected(ArgsRefusal{ArgsRefusal::Kind::busy});
    call->ready = true;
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
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ayaysbaay)"))) return FALSE;
  // Name and arguments come with their lengths: a NUL is part of them, never their end.
  const auto name_array = sys::adopt(g_variant_get_child_value(params, 0));
  const auto args_array = sys::adopt(g_variant_get_child_value(params, 1));
  const auto aside_keys = sys::adopt(g_variant_get_child_value(params, 4));
  const std::string_view sent_name = bytes_of(name_array);
  const std::string_view args = bytes_of(args_array);
  const char* origin = nullptr;
  gboolean main_frame = FALSE;
  g_variant_get_child(params, 2, "&s", &origin);
  g_variant_get_child(params, 3, "b", &main_frame);

  auto state = std::make_shared<CallState>();
  state->message = sys::retain(message);
  Responder responder(state);
  // A name longer than any granted one is refused before it is even copied (the web process
  // refuses it too; this one may not).
  if (sent_name.size() > MAX_NAME_BYTES) {
    state->command = shown(sent_name);
    responder.reject(acl_refusal(sent_name));
    return TRUE;
  }
  const std::string command(sent_name);
  state->command = command;
  const std::string label = label_of(view);

  // The access check comes before anything of the command runs, arguments included. The
  // origin is the calling document's, read by the web process from WebKit's own state. The
  // window is judged by its whole label, and only when that label names this very web view.
  WindowEntry* caller = core->find(label);
  if (caller == nullptr || caller->view != view || !core->grants.allows(label, origin, command)) {
    responder.reject(acl_refusal(command));
    return TRUE;
  }

  // A window's granted calls run in the order they came. A large argument text (in a sealed
  // memory file) is parsed off the main thread; the window's calls after it wait in its queue,
  // the main thread and other windows' calls do not.
  auto call = std::make_shared<Arrival>(Arrival{.view = sys::retain(view),
                                                .label = label,
                                                .origin = origin,
                                                .main_frame = main_frame != FALSE,
                                                .command = command,
                                                .responder = responder});
  if (const Operation* op = find_operation(command)) call->bytes = ByteArgument{op->bytes_key, op->bytes_max};
  caller->arrivals.push_back(call);
  // The text is in the message, followed by its terminating NUL, unless it came in a file.
  ArgsFiles files;
  if (!take_args_files(message, args.empty(), aside_keys.get(), files)) {
    call->ready = true;  // refused as not JSON
  } else {
    call->args_size = files.text ? text_file_size(files.text) : args.size() - 1;
    for (const auto& string : files.strings) call->args_size += text_file_size(string.fd);
    if (call->args_size > MAX_ARGS_BYTES) {
      // Refused by its size alone: no file is read.
      call->parsed = std::unexpected(ArgsRefusal{ArgsRefusal::Kind::too_large});
      call->ready = true;
    } else {
      if (!files.text) call->parsed = parse_args(args.data(), args.size() - 1, call->bytes);
      if (files.text || (call->parsed && !files.strings.empty())) {
        parse_aside(core, call, std::move(files));
        if (!call->ready) return TRUE;
      } else {
        call->ready = true;
      }
    }
  }
  run_ready_calls(core, label, view);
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
  auto target = std::make_shared<sys::Ref<WebKitUserMessage>>(std::move(message));
  // A large answer is written to a sealed memory file here, on the thread that made it, so the
  // main thread only hands the file on instead of copying the text into the message.
  auto shared = std::make_shared<sys::UniqueFd>();
  if (json_text.size() >= sealed_text::SHARED_FROM) {
    *shared = sealed_text::make(json_text);
    if (*shared) std::string().swap(json_text);  // freed here, not on the main thread
  }
  auto send = [target, ok, text = std::move(json_text), shared] {
    GVariant* params = g_variant_new("(bs)", ok, text.c_str());
    WebKitUserMessage* reply = nullptr;
    if (*shared) {
      const int taken = shared->release();
      const auto fds = sys::adopt(g_unix_fd_list_new_from_array(&taken, 1));  // takes the descriptor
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

}  // namespace shell
