// Notifications from pages, shown by the session's notification server (shell/notifications.hpp).
// A notification is on screen at once: Linux servers keep no schedule, so nothing is ever
// pending; "active" notifications are those this process showed that are still up. Choosing
// an action of a notification sends "notification-action" {`id`, `actionId`} to the page of
// the window that showed it. Permission is whether a notification server answers: Linux
// asks the user nothing. Channels are an Android notion with no Linux counterpart.
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "shell/internal/operation.hpp"
#include "resources.hpp"
#include "shell/notifications.hpp"
#include "common/try.hpp"

namespace shell::detail {
namespace notification_ops {
namespace {

namespace notes = shell::notifications;

// Turns a page's arguments into notifications, hands them to shell::notifications and answers once
// that has replied. Handlers that must wait return an empty optional, which leaves the answer to a
// callback; callbacks go through post_main before they answer the page or touch the core. Action
// types are kept per window as a resource and copied into a notification while it is parsed, so a
// page must register a type before it shows a notification that names it.
constexpr std::string_view ACTION_EVENT = "notification-action";
// A batch of 64 passes and one of 65 is refused before any of its entries is parsed.
constexpr std::size_t MAX_BATCH = 64;
// Counted for each action type, not for the window as a whole.
constexpr std::size_t MAX_ACTIONS = 8;
// Action types one window keeps.
constexpr std::size_t MAX_ACTION_TYPES = 64;

using Actions = std::vector<std::pair<std::string, std::string>>;

// The action types a window registered (a page resource: it goes with the window).
struct WindowActionTypes {
  // std::less<> lets a lookup use a string_view without building a std::string first.
  std::map<std::string, Actions, std::less<>> by_id;
};

// Scans the core's resources for the one with this owner and type; the type test is what makes the
// cast valid. The pointer is borrowed from the resource and must not be kept past its removal.
// Null means the window has registered nothing.
WindowActionTypes* action_types_of(Core& core, const std::string& label) {
  for (auto& [rid, resource] : core.resources)
    if (resource.owner == label && resource.type == resource_type<WindowActionTypes>())
      return static_cast<WindowActionTypes*>(resource.object.get());
  return nullptr;
}

// Answers the call on the main thread with what the notification thread gives.
template <class T>
notes::Done<T> answer_on_main(Responder responder, std::function<Json(T)> to_json) {
  // Responder and converter are captured by copy, so the callback does not depend on the OpCall,
  // which the handler holds only by reference.
  return [responder, to_json](std::expected<T, std::string> r) {
    // The result is moved into the posted step because the parameter ends with this callback,
    // while the step runs later. The converter therefore runs on the main thread too.
    post_main([responder, to_json, r = std::move(r)] {
      if (r) {
        responder.resolve(to_json(*r));
      } else {
        responder.reject(Json(r.error()));
      }
    });
  };
}

// The void case needs its own function, since there is no value to pass to a converter; success
// answers null.
notes::Done<void> answer_null_on_main(Responder responder) {
  return [responder](std::expected<void, std::string> r) {
    post_main([responder, r = std::move(r)] {
      if (r) {
        responder.resolve(Json(nullptr));
      } else {
        responder.reject(Json(r.error()));
      }
    });
  };
}

// Any field that is malformed or too long ends the parse with its error. A missing body or icon
// becomes empty text, and a missing `actionTypeId` leaves the notification without actions.
// Nothing is shown here, so a caller can parse several before it shows the first.
std::expected<notes::Notification, std::string> notification_of(Core& core, const std::string& label,
                                                                const OpArgs& args) {
  notes::Notification n;
  n.title = TRY(args.text("title", MAX_TITLE_BYTES));
  n.body = TRY(args.opt_text("body", MAX_TEXT_BYTES)).value_or("");
  n.icon = TRY(args.opt_path("icon")).value_or("");
  if (const auto type = TRY(args.opt_text("actionTypeId", MAX_ID_BYTES))) {
    WindowActionTypes* types = action_types_of(core, label);
    // Stays null both when the window has no registered types and when this id is not among them,
    // so both cases get the same refusal. Types of other windows are not found, because the lookup
    // goes by label.
    const auto* found = types == nullptr ? nullptr : [&]() -> const Actions* {
      const auto it = types->by_id.find(*type);
      return it == types->by_id.end() ? nullptr : &it->second;
    }();
    if (found == nullptr)
      return std::unexpected(fmt::format("action type {} is not registered", shown(*type)));
    // A copy, so registering new types later does not change a notification that is already
    // parsed.
    n.actions = *found;
  }
  return n;
}

void start_show(Core& core, const std::string& label, notes::Notification n,
                notes::Done<std::uint32_t> done) {
  notes::set_app_name(core.context.identity.product_name);
  // The action callback can run long after this call. A weak pointer keeps it from holding the
  // core alive, and an action chosen after the core is gone is dropped.
  std::weak_ptr<Core> weak = core.self;
  auto on_action = [weak, label](std::uint32_t id, const std::string& action) {
    post_main([weak, label, id, action] {
      if (auto c = weak.lock())
        AppHandle(c).emit_to(label, std::string(ACTION_EVENT), Json{{"id", id}, {"actionId", action}});
    });
  };
  notes::show(std::move(n), std::move(on_action), {}, std::move(done));
}

OpResult notify(OpCall& call) {
  notes::Notification n = TRY(notification_of(call.core, call.window.config.label, call.args));
  auto done = answer_on_main<std::uint32_t>(call.responder, [](std::uint32_t id) { return Json(id); });
  start_show(call.core, call.window.config.label, std::move(n),
             [done](std::expected<std::uint32_t, std::string> r) {
               // Only the error text is rewritten, to tell the page which step failed; an id
               // passes through unchanged.
               if (!r) r = std::unexpected(fmt::format("failed to show notification: {}", r.error()));
               done(std::move(r));
             });
  // An empty optional makes run_operation send nothing; the callback above answers later.
  return std::optional<Json>();
}

// Shows the notifications in order; answers their ids, or the first failure.
struct Batch {
  // Keeps its length throughout the batch, because show_next compares it with the number of ids to
  // see whether it has finished.
  std::vector<notes::Notification> pending;
  // Doubles as the progress index: with two ids here, the next to show is pending[2]. Ids stand in
  // the order of `pending`.
  std::vector<std::uint32_t> ids;
};

// Shows one notification and goes on from its callback, so the next starts only after the last has
// succeeded. With two pending it runs at 0, 1 and 2 ids, and the third run resolves. An empty
// batch resolves with an empty list at once. A failure ends the chain with an error; those already
// shown stay up.
void show_next(std::weak_ptr<Core> weak, std::string label, std::shared_ptr<Batch> batch,
               Responder responder) {
  if (batch->ids.size() == batch->pending.size()) {
    return responder.resolve(Json(batch->ids));
  }
  auto core = weak.lock();
  if (!core) return;
  notes::Notification next = batch->pending[batch->ids.size()];
  start_show(*core, label, std::move(next),
             [weak, label, batch, responder](std::expected<std::uint32_t, std::string> r) {
               // The batch has no lock, so its ids grow only inside this main-thread step. Posting
               // also lets the stack unwind between notifications instead of nesting one call per
               // entry.
               post_main([weak, label, batch, responder, r] {
                 if (!r)
                   return responder.reject(Json(fmt::format("failed to show notification: {}", r.error())));
                 batch->ids.push_back(*r);
                 show_next(weak, label, batch, responder);
               });
             });
}

OpResult batch(OpCall& call) {
  const Json* list = call.args.raw("notifications");
  if (list == nullptr || !list->is_array())
    return std::unexpected(std::string("invalid args: `notifications` must be a list"));
  if (list->size() > MAX_BATCH)
    return std::unexpected(fmt::format("invalid args: at most {} notifications at once", MAX_BATCH));
  auto work = std::make_shared<Batch>();
  for (const Json& item : *list) {
    if (!item.is_object())
      return std::unexpected(std::string("invalid args: each notification must be an object"));
    // Every entry is parsed before the first is shown, so a bad last entry means that nothing
    // appears.
    work->pending.push_back(TRY(notification_of(call.core, call.window.config.label, OpArgs(item))));
  }
  show_next(call.core.self, call.window.config.label, work, call.responder);
  return std::optional<Json>();
}

// With `optional` set, a missing key gives an empty list instead of an error. A list that is
// present is checked in full either way, and may be empty.
std::expected<std::vector<std::uint32_t>, std::string> ids_of(const OpArgs& args, bool optional) {
  const Json* list = args.raw("notifications");
  if (list == nullptr && optional) return std::vector<std::uint32_t>{};
  if (list == nullptr || !list->is_array())
    return std::unexpected(std::string("invalid args: `notifications` must be a list of ids"));
  std::vector<std::uint32_t> out;
  for (const Json& v : *list) {
    // Compared as 64 bits before narrowing, because a direct read into 32 bits would turn
    // 4294967297 into 1. Negative and fractional numbers fail the unsigned test.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFFFFFFu)
      return std::unexpected(std::string("invalid args: `notifications` must be a list of ids"));
    out.push_back(v.get<std::uint32_t>());
  }
  return out;
}

// The list is still required and checked, so a malformed call fails although there is nothing to
// cancel.
OpResult cancel(OpCall& call) {
  TRY(ids_of(call.args, false));  // nothing is ever scheduled, so nothing waits to be cancelled
  return done();
}

OpResult get_pending(OpCall&) {
  return value(Json::array());
}

OpResult get_active(OpCall& call) {
  notes::active(
      answer_on_main<std::vector<notes::Shown>>(call.responder, [](std::vector<notes::Shown> shown) {
        Json out = Json::array();
        for (const auto& s : shown) out.push_back(Json{{"id", s.id}, {"title", s.title}, {"body", s.body}});
        return out;
      }));
  return std::optional<Json>();
}

OpResult remove_active(OpCall& call) {
  const auto ids = TRY(ids_of(call.args, true));
  // ids_of returns an empty list both for a missing key and for an empty array, so the difference
  // is read here: missing means close all, an empty array means close none.
  const bool all = call.args.raw("notifications") == nullptr;
  Responder responder = call.responder;
  // Closes the given ones (or every active one), one after another on the notification thread.
  notes::active([responder, ids, all](std::expected<std::vector<notes::Shown>, std::string> shown) {
    std::vector<std::uint32_t> targets = ids;
    if (all && shown)
      for (const auto& s : *shown) targets.push_back(s.id);
    // Shared by the close callbacks, which can run after this function has returned.
    auto failure = std::make_shared<std::optional<std::string>>();
    // Set to the full count before the first close starts, so an early reply cannot bring it to
    // zero while others are still to be started.
    auto left = std::make_shared<std::size_t>(targets.size());
    // Without targets no close callback would run, and the page would wait for an answer that
    // never comes.
    if (targets.empty()) return answer_null_on_main(responder)({});
    for (std::uint32_t id : targets) {
      notes::close(id, [responder, failure, left](std::expected<void, std::string> r) {
        // Keeps the first error only; the remaining closes still go ahead.
        if (!r && !*failure) *failure = r.error();
        // The last reply answers for all of them: with three targets the count goes 2, 1, 0, and
        // only the third gets past this line.
        if (--*left > 0) return;
        if (*failure) return answer_null_on_main(responder)(std::unexpected(**failure));
        answer_null_on_main(responder)({});
      });
    }
  });
  return std::optional<Json>();
}

// Permission: granted when a notification server answers.
void with_permission(OpCall& call, std::function<Json(bool)> to_json) {
  notes::set_app_name(call.core.context.identity.product_name);
  Responder responder = call.responder;
  // Only whether the query succeeded matters; the capabilities themselves are ignored. A failed
  // query still resolves the call, with the "not granted" answer, and does not reject it.
  notes::capabilities([responder, to_json](std::expected<std::vector<std::string>, std::string> caps) {
    post_main([responder, to_json, granted = caps.has_value()] { responder.resolve(to_json(granted)); });
  });
}

Json state_of(bool granted) {
  return Json(granted ? "granted" : "denied");
}

OpResult is_permission_granted(OpCall& call) {
  with_permission(call, [](bool g) { return Json(g); });
  return std::optional<Json>();
}
// Shows no prompt: it runs the same query as the two state operations below.
OpResult request_permission(OpCall& call) {
  with_permission(call, state_of);
  return std::optional<Json>();
}
OpResult permission_state(OpCall& call) {
  with_permission(call, state_of);
  return std::optional<Json>();
}
OpResult permission_request(OpCall& call) {
  with_permission(call, state_of);
  return std::optional<Json>();
}
OpResult check_permissions(OpCall& call) {
  with_permission(call, [](bool g) { return Json{{"display", state_of(g)}}; });
  return std::optional<Json>();
}

// Replaces the window's whole set of action types and does not add to it. Everything is parsed
// into a fresh object first, so an invalid entry leaves the earlier registration untouched. An
// empty list clears the set.
OpResult register_action_types(OpCall& call) {
  const Json* types = call.args.raw("types");
  if (types == nullptr || !types->is_array())
    return std::unexpected(std::string("invalid args: `types` must be a list"));
  if (types->size() > MAX_ACTION_TYPES)
    return std::unexpected(
        fmt::format("invalid args: `types` must be a list of at most {}", MAX_ACTION_TYPES));
  auto parsed = std::make_shared<WindowActionTypes>();
  for (const Json& type : *types) {
    if (!type.is_object())
      return std::unexpected(std::string("invalid args: each action type must be an object"));
    const OpArgs args(type);
    const std::string id = TRY(args.text("id", MAX_ID_BYTES));
    const Json* actions = args.raw("actions");
    if (actions == nullptr || !actions->is_array() || actions->size() > MAX_ACTIONS)
      return std::unexpected(
          fmt::format("invalid args: `actions` must be a list of at most {}", MAX_ACTIONS));
    Actions list;
    for (const Json& action : *actions) {
      if (!action.is_object())
        return std::unexpected(std::string("invalid args: each action must be an object"));
      const OpArgs a(action);
      list.emplace_back(TRY(a.text("id", MAX_ID_BYTES)), TRY(a.text("title", MAX_TITLE_BYTES)));
    }
    // Of two types with the same id in one list, the later one wins.
    parsed->by_id[id] = std::move(list);
  }
  const std::string& label = call.window.config.label;
  // Assigning into the existing resource keeps one per window. action_types_of returns the first
  // match, so a second one could be hidden behind the old set.
  if (WindowActionTypes* mine = action_types_of(call.core, label)) {
    *mine = std::move(*parsed);
  } else {
    TRY(add_resource(call.core, label, parsed));
  }
  return done();
}

OpResult register_listener(OpCall& call) {
  const std::string event = TRY(call.args.text("event", MAX_ID_BYTES));
  if (event != "actionPerformed" && event != "notification")
    return std::unexpected(fmt::format("unknown notification event {}", shown(event)));
  // Actions always reach the page that showed the notification as "notification-action";
  // a shown notification is the answer of its call.
  return done();
}

OpResult no_channels(OpCall&) {
  return std::unexpected(std::string("notification channels do not exist on Linux"));
}

// Listing gives an empty list, unlike creating or deleting a channel, which is refused.
OpResult list_channels(OpCall&) {
  return value(Json::array());
}

constexpr Operation OPERATIONS[] = {
    {"notification|notify", notify},
    {"notification|show", notify},
    {"notification|batch", batch},
    {"notification|cancel", cancel},
    {"notification|get_pending", get_pending},
    {"notification|get_active", get_active},
    {"notification|remove_active", remove_active},
    {"notification|is_permission_granted", is_permission_granted},
    {"notification|request_permission", request_permission},
    {"notification|permission_state", permission_state},
    {"notification|permission_request", permission_request},
    {"notification|check_permissions", check_permissions},
    {"notification|register_action_types", register_action_types},
    {"notification|register_listener", register_listener},
    {"notification|list_channels", list_channels},
    {"notification|create_channel", no_channels},
    {"notification|delete_channel", no_channels},
};

}  // namespace
}  // namespace notification_ops

// The span points into an array that lives as long as the program; the operation index keeps
// pointers into it.
std::span<const Operation> notification_operations() {
  return notification_ops::OPERATIONS;
}

}  // namespace shell::detail
