/*
 * Sends failures to a replaceable hook and separates recoverable ones from fatal ones. A panic
 * runs the hook at the raise point and then throws. The hook set by `install_panic_hook` looks at
 * the current thread's stack of open scopes: with a scope open the failure is recoverable, with
 * none the fatal cleanup runs. Foreign exceptions reach the hook through `report_foreign_failure`,
 * after they were caught. Hook and cleanup are process-wide, each behind its own mutex, and both
 * are copied out and called with that mutex released.
 */
#include "base/panic_guard.hpp"

#include <fmt/core.h>

#include <shared_mutex>
#include <vector>

#include "base/console.hpp"
#include "base/logging.hpp"
#include "base/threads.hpp"

namespace panic_guard {

namespace {

// The innermost scope is last. A guard pops whatever is on top, not a record of its own, so guards
// must be destroyed on the thread that entered them and in reverse order.
thread_local std::vector<GuardedPanicContext> GUARDED_CONTEXTS;

std::shared_mutex& hook_mutex() {
  static std::shared_mutex m;
  return m;
}
PanicHook& hook_slot() {
  static PanicHook hook = default_hook;
  return hook;
}
std::mutex& cleanup_mutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& cleanup_slot() {
  static std::function<void()> cleanup;
  return cleanup;
}

std::shared_ptr<spdlog::logger> log() {
  return logging::get("panic_guard");
}

std::string message_or(const PanicInfo& info, std::string_view fallback) {
  return info.message ? *info.message : std::string(fallback);
}

// Message of a foreign exception; none when it carries no text.
std::optional<std::string> foreign_message(const std::exception_ptr& failure) {
  // Rethrowing gives access to the exception's type, so `failure` must not be null. `Panic` is
  // caught before `std::exception`, because its `what()` would turn a missing text into "unknown
  // panic".
  try {
    std::rethrow_exception(failure);
  } catch (const Panic& p) {
    return p.message();
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? std::optional<std::string>(s) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

Location Location::from(const std::source_location& loc) {
  return Location{loc.file_name(), loc.line(), loc.column()};
}

std::string Location::text() const {
  return fmt::format("{}:{}:{}", file, line, column);
}

Panic::Panic(std::optional<std::string> message, Location location)
    : message_(std::move(message)), location_(std::move(location)) {}

const char* Panic::what() const noexcept {
  return message_ ? message_->c_str() : "unknown panic";
}

[[noreturn]] static void raise(std::optional<std::string> message, const std::source_location& loc) {
  PanicInfo info{std::move(message), Location::from(loc)};
  // The hook runs before the throw, while the scopes around the raise point are still on the
  // stack; after unwinding it could no longer tell a guarded failure from a fatal one.
  run_hook(info);
  throw Panic(std::move(info.message), std::move(info.location));
}

void panic(std::string message, std::source_location loc) {
  raise(std::move(message), loc);
}

void panic_without_message(std::source_location loc) {
  raise(std::nullopt, loc);
}

void default_hook(const PanicInfo& info) {
  console::err("thread '{}' panicked at {}:\n{}", threads::current_thread_name(), info.location.text(),
               message_or(info, "unknown panic"));
}

PanicHook set_hook(PanicHook hook) {
  std::unique_lock lock(hook_mutex());
  PanicHook previous = std::move(hook_slot());
  // An empty hook means `default_hook`, so the slot is never left without a target.
  hook_slot() = hook ? std::move(hook) : PanicHook(default_hook);
  return previous;
}

void run_hook(const PanicInfo& info) {
  // Works on a copy so that the lock is gone before the call: a hook that calls `set_hook` would
  // otherwise deadlock on the mutex.
  PanicHook hook;
  {
    std::shared_lock lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) hook(info);
}

void set_fatal_cleanup(std::function<void()> cleanup) {
  std::lock_guard lock(cleanup_mutex());
  cleanup_slot() = std::move(cleanup);
}

static void run_fatal_cleanup() {
  std::function<void()> cleanup;
  {
    // Never wait on the fatal path: a cleanup being registered right now is skipped.
    std::unique_lock lock(cleanup_mutex(), std::try_to_lock);
    if (!lock.owns_lock()) return;
    // Copied for the same reason as the hook: the cleanup may run long or register another one,
    // and must not hold the mutex meanwhile.
    cleanup = cleanup_slot();
  }
  if (!cleanup) return;
  try {
    cleanup();
  } catch (...) {
    // The fatal path goes on whatever the cleanup did.
  }
}

void install_panic_hook() {
  // Passing null takes the current hook out and leaves `default_hook` in place until the next
  // statement. The pointer lets copies of the new hook share the previous one.
  auto previous = std::make_shared<PanicHook>(set_hook(nullptr));
  set_hook([previous](const PanicInfo& info) {
    // A guarded failure ends here, before the cleanup; the previous hook has then already been
    // called.
    if (handle_guarded_panic_hook(info, *previous)) return;
    std::string message = message_or(info, "Unknown panic");
    std::string location = info.location.text();
    console::err("📴 PANIC: {} at {}", message, location);
    // The console line above comes first, so the failure is visible even if the cleanup hangs.
    run_fatal_cleanup();
    log()->error("[panic] Fatal panic at {}: {}", location, message);
    if (*previous) (*previous)(info);
  });
}

PanickedFlag new_panicked_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

GuardedPanicGuard GuardedPanicGuard::enter(std::string_view label, PanickedFlag panicked) {
  GUARDED_CONTEXTS.push_back(GuardedPanicContext{std::string(label), std::move(panicked)});
  return GuardedPanicGuard();
}

GuardedPanicGuard::GuardedPanicGuard(GuardedPanicGuard&& other) noexcept : active_(other.active_) {
  // The moved-from guard must not pop as well, or a single scope would remove two records, the
  // second belonging to the scope around it.
  other.active_ = false;
}

GuardedPanicGuard::~GuardedPanicGuard() {
  if (active_ && !GUARDED_CONTEXTS.empty()) GUARDED_CONTEXTS.pop_back();
}

std::optional<GuardedPanicContext> current_guarded_context() {
  if (GUARDED_CONTEXTS.empty()) return std::nullopt;
  return GUARDED_CONTEXTS.back();
}

std::size_t guarded_depth() {
  return GUARDED_CONTEXTS.size();
}

bool handle_guarded_panic_hook(const PanicInfo& info, const PanicHook& previous) {
  auto context = current_guarded_context();
  // Without an open scope nothing is logged or called, and the caller goes on to the fatal path.
  if (!context) return false;
  std::string message = message_or(info, "unknown panic");
  log()->error("[panic] Recoverable panic in {} at {}: {}", context->label, info.location.text(), message);
  if (auto again = current_guarded_context(); again && again->panicked) {
    // The flag is shared with whoever opened the scope, so it can still be read after the record
    // is popped.
    again->panicked->store(true);
  }
  if (previous) previous(info);
  return true;
}

std::string panic_message(const std::exception_ptr& failure) {
  return foreign_message(failure).value_or("unknown panic");
}

std::string caught_panic_error(std::string_view label, const std::exception_ptr& failure) {
  std::string message = panic_message(failure);
  log()->error("[panic] {}: {}", label, message);
  return fmt::format("{} failed unexpectedly: {}", label, message);
}

namespace detail {

// Has to be called with a scope still open: on an empty stack the hook from `install_panic_hook`
// would treat the caught failure as fatal and run the cleanup.
void report_foreign_failure(const std::exception_ptr& failure, const std::source_location& loc) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const Panic&) {
    return;  // already seen by the hook where it was raised
  } catch (...) {
  }
  try {
    run_hook(PanicInfo{foreign_message(failure), Location::from(loc)});
  } catch (...) {
    // A hook that fails itself must not turn a caught failure into a new one.
  }
}

}  // namespace detail

}  // namespace panic_guard
