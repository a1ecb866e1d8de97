// The program's firewall for unexpected failures.
//
// A "panic" is raised with `panic_guard::panic(message)`: the process failure hook sees it at
// the raise point (message and source location), then it propagates as a `panic_guard::Panic`
// exception until a guarded scope catches it. Guarded scopes (`catch_unwind_*`) turn any
// failure inside them, panics and foreign exceptions alike, into the error text
// "{label} failed unexpectedly: {message}" or a default value. A failure raised outside every
// scope takes the fatal path of the hook (it stops the Node.js child first).
//
// The poison-aware lock (`Mutex<T>`, `lock_recovered`) has a header of its own,
// poison_mutex.hpp; this one includes it for the callers that still reach it from here.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/poison_mutex.hpp"

namespace panic_guard {

// Where a failure was raised. Location text: "{file}:{line}:{column}".
struct Location {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  static Location from(const std::source_location& loc);
  std::string text() const;
};

// What the failure hook receives for every failure.
struct PanicInfo {
  std::optional<std::string> message;  // none: the failure carries no text
  Location location;
};

// The exception that carries a panic. Raised only by `panic()`, after the hook has run.
class Panic : public std::exception {
 public:
  Panic(std::optional<std::string> message, Location location);
  const char* what() const noexcept override;
  const std::optional<std::string>& message() const noexcept { return message_; }
  const Location& location() const noexcept { return location_; }

 private:
  std::optional<std::string> message_;
  Location location_;
};

// Raise a panic with a message: runs the process failure hook here, then throws `Panic`.
[[noreturn]] void panic(std::string message, std::source_location loc = std::source_location::current());
// Raise a panic that carries no text ("unknown panic" / "Unknown panic").
[[noreturn]] void panic_without_message(std::source_location loc = std::source_location::current());

// ---- failure hook ----------------------------------------------------------------------------

using PanicHook = std::function<void(const PanicInfo&)>;

// The runtime's own failure report: "thread '{name}' panicked at {location}:\n{message}" on
// standard error. The hook in place until `install_panic_hook` replaces it.
void default_hook(const PanicInfo& info);
// Replace the process failure hook; returns the one that was installed before.
PanicHook set_hook(PanicHook hook);
// Run the installed hook with `info` (what `panic()` does at the raise point).
void run_hook(const PanicInfo& info);

// Register what the fatal path calls to stop the Node.js child without blocking
// (`node::cleanup_nodejs_process_from_panic_hook`). Until then it is a no-op.
void set_fatal_cleanup(std::function<void()> cleanup);

// Installs the process failure hook, chaining to the hook installed before it.
void install_panic_hook();

// ---- guarded contexts -----------------------------------------------------------------------

using PanickedFlag = std::shared_ptr<std::atomic<bool>>;
PanickedFlag new_panicked_flag();

// One open guarded scope on one thread.
struct GuardedPanicContext {
  std::string label;
  PanickedFlag panicked;
};

// Token of an open scope; destroying it pops the top record of this thread's stack.
class [[nodiscard]] GuardedPanicGuard {
 public:
  static GuardedPanicGuard enter(std::string_view label, PanickedFlag panicked);
  ~GuardedPanicGuard();
  GuardedPanicGuard(GuardedPanicGuard&& other) noexcept;
  GuardedPanicGuard& operator=(GuardedPanicGuard&&) = delete;
  GuardedPanicGuard(const GuardedPanicGuard&) = delete;
  GuardedPanicGuard& operator=(const GuardedPanicGuard&) = delete;

 private:
  GuardedPanicGuard() = default;
  bool active_ = true;
};

// Copy of the innermost open scope of the current thread (label copied, flag shared).
std::optional<GuardedPanicContext> current_guarded_context();
// Number of open scopes on the current thread.
std::size_t guarded_depth();

// Returns true when the failure was raised inside a guarded scope and was handled as
// recoverable (logged, flag set, previous hook called); false otherwise.
bool handle_guarded_panic_hook(const PanicInfo& info, const PanicHook& previous);

// Message of a caught failure ("unknown panic" when it carries none).
std::string panic_message(const std::exception_ptr& failure);
// Logs "[panic] {label}: {message}" and returns "{label} failed unexpectedly: {message}".
std::string caught_panic_error(std::string_view label, const std::exception_ptr& failure);

namespace detail {
// Inside a still-open scope: a foreign exception (not a `Panic`) was caught; report it through
// the failure hook with the scope's own location, so no failure goes unreported.
void report_foreign_failure(const std::exception_ptr& failure, const std::source_location& loc);

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// Runs `body` inside a fresh scope. Returns the body's value or the caught failure.
template <class F>
auto run_guarded(std::string_view label, F&& body, const std::source_location& loc)
    -> std::expected<std::invoke_result_t<F&>, std::exception_ptr> {
  using R = std::invoke_result_t<F&>;
  auto flag = new_panicked_flag();
  std::exception_ptr failure;
  {
    auto guard = GuardedPanicGuard::enter(label, flag);
    try {
      if constexpr (std::is_void_v<R>) {
        body();
        return {};
      } else {
        return body();
      }
    } catch (...) {
      failure = std::current_exception();
      report_foreign_failure(failure, loc);
    }
  }
  return std::unexpected(failure);
}
}  // namespace detail

// Guarded scope around a body that returns `std::expected<T, std::string>`: the body's own
// result, or the error text of a caught failure.
template <class F>
requires detail::is_expected<std::invoke_result_t<F&>>::value auto catch_unwind_result(
    std::string_view label, F&& body, std::source_location loc = std::source_location::current())
    -> std::invoke_result_t<F&> {
  auto outcome = detail::run_guarded(label, body, loc);
  if (outcome) return std::move(*outcome);
  return std::unexpected(caught_panic_error(label, outcome.error()));
}

// Guarded scope around a body that returns a plain value (or nothing): the value, or the error
// text of a caught failure. Used for thread bodies and C callbacks.
template <class F>
auto catch_unwind_guarded_str(std::string_view label, F&& body,
                              std::source_location loc = std::source_location::current())
    -> std::expected<std::invoke_result_t<F&>, std::string> {
  auto outcome = detail::run_guarded(label, body, loc);
  if (outcome) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      return {};
    } else {
      return std::move(*outcome);
    }
  }
  return std::unexpected(caught_panic_error(label, outcome.error()));
}

// Guarded scope for yes/no probes and the like: the body's value, or `fallback` when a failure
// was caught (the failure is logged; its text is dropped).
template <class T, class F>
T catch_unwind_or(std::string_view label, T fallback, F&& body,
                  std::source_location loc = std::source_location::current()) {
  auto outcome = detail::run_guarded(label, body, loc);
  if (outcome) return static_cast<T>(std::move(*outcome));
  (void)caught_panic_error(label, outcome.error());
  return fallback;
}

// ---- asynchronous command bodies ------------------------------------------------------------
//
// An asynchronous command body is a computation run later, on a blocking-pool thread.
// `RecoverableFuture` wraps it so that running it ("polling") and releasing it both happen
// inside a scope with the command's label, on whichever thread does so.

template <class R>
class RecoverableFuture {
 public:
  using Computation = std::move_only_function<R()>;

  static RecoverableFuture create(std::string_view label, PanickedFlag panicked, Computation computation) {
    return RecoverableFuture(std::string(label), std::move(panicked),
                             std::make_unique<Computation>(std::move(computation)));
  }

  RecoverableFuture(RecoverableFuture&&) noexcept = default;
  RecoverableFuture& operator=(RecoverableFuture&&) = delete;
  RecoverableFuture(const RecoverableFuture&) = delete;
  RecoverableFuture& operator=(const RecoverableFuture&) = delete;

  ~RecoverableFuture() { release(); }

  // Runs the computation inside the scope. A second poll is a programming fault.
  R poll() {
    auto guard = GuardedPanicGuard::enter(label_, panicked_);
    if (!inner_ || completed_) panic("recoverable future polled after completion");
    completed_ = true;
    return (*inner_)();
  }

  const std::string& label() const { return label_; }
  const PanickedFlag& panicked() const { return panicked_; }

 private:
  RecoverableFuture(std::string label, PanickedFlag panicked, std::unique_ptr<Computation> inner)
      : label_(std::move(label)), panicked_(std::move(panicked)), inner_(std::move(inner)) {}

  void release() noexcept {
    if (!inner_) return;
    auto inner = std::move(inner_);
    auto guard = GuardedPanicGuard::enter(label_, panicked_);
    inner.reset();
  }

  std::string label_;
  PanickedFlag panicked_;
  std::unique_ptr<Computation> inner_;
  bool completed_ = false;
};

template <class R>
RecoverableFuture(std::string_view, PanickedFlag, std::move_only_function<R()>) -> RecoverableFuture<R>;

// A guarded asynchronous result: call it once (on a pool thread) to get the computation's own
// result or the guard's error text. Destroying it unrun releases the computation inside the
// command's scope.
template <class T>
class GuardedFuture {
 public:
  explicit GuardedFuture(RecoverableFuture<std::expected<T, std::string>> future, std::source_location loc)
      : future_(std::move(future)), loc_(loc) {}

  std::expected<T, std::string> operator()() {
    try {
      return future_.poll();
    } catch (...) {
      auto failure = std::current_exception();
      {
        auto guard = GuardedPanicGuard::enter(future_.label(), future_.panicked());
        detail::report_foreign_failure(failure, loc_);
      }
      return std::unexpected(caught_panic_error(future_.label(), failure));
    }
  }

 private:
  RecoverableFuture<std::expected<T, std::string>> future_;
  std::source_location loc_;
};

// Wraps an asynchronous command body (a callable returning `std::expected<T, std::string>`).
template <class F>
requires detail::is_expected<std::invoke_result_t<F&>>::value auto catch_unwind_future_result(
    std::string_view label, F computation, std::source_location loc = std::source_location::current()) {
  using R = std::invoke_result_t<F&>;
  using T = typename R::value_type;
  auto future = RecoverableFuture<R>::create(label, new_panicked_flag(),
                                             std::move_only_function<R()>(std::move(computation)));
  return GuardedFuture<T>(std::move(future), loc);
}

}  // namespace panic_guard

// The unqualified name the benchmark programs' entry points use.
using panic_guard::install_panic_hook;
