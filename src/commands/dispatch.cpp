/*
 * Takes a page call from the shell to its answer. dispatch_page_command looks up the row and picks
 * the thread by its mode: a sync row is finished before the function returns, while the others
 * become a task for blocking_pool. Both paths go through run_command, which decodes the arguments,
 * builds the Context and enters the row's guard in run_body, and both end in answer. Bodies share
 * one application handle, the slot that attach_app fills.
 */
#include "commands/dispatch.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/panic_guard.hpp"
#include "base/threads.hpp"
#include "common/try.hpp"

namespace commands {
namespace {

using json = nlohmann::json;

// Each Context points at this slot and holds no copy, so attach_app has to finish before a pool
// task can read the handle.
shell::AppHandle& app_slot() {
  static shell::AppHandle handle;
  return handle;
}

// A body that lets a failure escape although the table gives it no scope of the dispatcher
// (or its own scope leaked one): still answered, never thrown into the shell's callback.
Outcome last_resort(const Row& row, const std::exception_ptr& failure) {
  return fail(panic_guard::caught_panic_error(row.name, failure));
}

Outcome run_body(const Row& row, const Context& ctx, const Args& args) {
  switch (row.guard) {
    case Guard::name:
      return panic_guard::catch_unwind_result(row.name, [&]() -> Outcome { return row.body(ctx, args); });
    case Guard::name_future: {
      auto future = panic_guard::catch_unwind_future_result(
          row.name, [&]() -> std::expected<Outcome, std::string> { return row.body(ctx, args); });
      // Two layers come back: the outer one carries the wrapper's own failure text, the inner one
      // is the body's Outcome. TRY takes off the outer layer, so a rejection made by the body
      // passes through unchanged.
      return TRY(future());
    }
    case Guard::body:
    case Guard::none:
      try {
        return row.body(ctx, args);
      } catch (...) {
        return last_resort(row, std::current_exception());
      }
  }
  return fail("unknown guard");
}

}  // namespace

void attach_app(const shell::AppHandle& app) {
  app_slot() = app;
}

Outcome run_command(const Row& row, std::string_view window, const json& args) {
  // Args is only a view: its span lies over slots and its pointers lead into args, so both must
  // outlive the body.
  std::array<const json*, MAX_ARGS> slots{};
  const Args decoded = TRY(decode_args(row, args, slots));
  Context ctx{row.name, window, &app_slot()};
  return run_body(row, ctx, decoded);
}

namespace {

// Answers go to the shell as JSON text, so records keep their declared key order.
void answer(const shell::Responder& responder, const Outcome& outcome) {
  if (outcome) {
    responder.resolve_serialized(shell::page_json(*outcome));
  } else {
    responder.reject_serialized(shell::page_json(outcome.error()));
  }
}

}  // namespace

bool dispatch_page_command(shell::Invocation& call) {
  const Row* row = find(call.command);
  if (row == nullptr || row->body == nullptr) return false;
  if (row->mode == Mode::sync) {
    answer(call.responder, run_command(*row, call.window, call.args));
    return true;
  }
  // This copy stays behind for the case where the pool refuses the task. The task owns window and
  // args because call is only a reference and may be gone when it runs.
  shell::Responder responder = call.responder;
  auto task = [row, window = std::move(call.window), args = std::move(call.args),
               responder = call.responder]() { answer(responder, run_command(*row, window, args)); };
  // One queue shared by all calls; a queue per call could not keep serial commands in call order.
  static blocking_pool::Serial serial;
  auto spawned =
      row->mode == Mode::serial ? serial.post(std::move(task)) : blocking_pool::spawn(std::move(task));
  // A refused task never reaches answer, so the rejection goes out here. The result is still true,
  // since false would make the shell reject the same call again.
  if (!spawned) {
    answer(responder, fail(fmt::format("{} failed unexpectedly: {}", row->name, spawned.error())));
  }
  return true;
}

}  // namespace commands
