// The poison-aware lock: `Mutex<T>` owns its data, and a holder that leaves by an exception
// marks it poisoned. `lock_recovered` takes a poisoned mutex back into use with one warning and
// the data as the failed holder left it, so one failure never locks the program out of shared
// state. `lock` lets a caller see the mark and decide for itself.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace panic_guard {

template <class T>
class Mutex;

// A held lock on a `Mutex<T>`'s data. If the holder leaves by an exception, the mutex is marked
// poisoned when this guard is destroyed.
template <class T>
class [[nodiscard]] MutexGuard {
 public:
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&&) = delete;
  ~MutexGuard() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_) {
      owner_->poisoned_ = true;
    }
  }

  T& operator*() const { return owner_->data_; }
  T* operator->() const { return &owner_->data_; }
  // The underlying lock, for condition variables.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  friend class Mutex<T>;
  explicit MutexGuard(Mutex<T>& owner)
      : owner_(&owner), lock_(owner.mutex_), exceptions_at_lock_(std::uncaught_exceptions()) {}
  MutexGuard(Mutex<T>& owner, std::unique_lock<std::mutex> held)
      : owner_(&owner), lock_(std::move(held)), exceptions_at_lock_(std::uncaught_exceptions()) {}

  Mutex<T>* owner_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_lock_;
};

template <class T = std::monostate>
class Mutex {
 public:
  Mutex() = default;
  template <class... Args>
  explicit Mutex(std::in_place_t, Args&&... args) : data_(std::forward<Args>(args)...) {}
  explicit Mutex(T value) : data_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // A plain lock: the caller checks `was_poisoned` and decides.
  struct Locked {
    MutexGuard<T> guard;
    bool was_poisoned;
  };
  Locked lock() {
    MutexGuard<T> guard(*this);
    return Locked{std::move(guard), poisoned_.load()};
  }

  // Takes the lock only when it is free at once (a poisoned mark is left as it is).
  std::optional<MutexGuard<T>> try_lock() {
    std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
    if (!held.owns_lock()) return std::nullopt;
    return MutexGuard<T>(*this, std::move(held));
  }

  bool is_poisoned() const { return poisoned_.load(); }
  void clear_poison() { poisoned_ = false; }

 private:
  friend class MutexGuard<T>;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T data_{};
};

namespace detail {
// Logs the one warning of a poisoned mutex taken back into use during `during`.
void warn_poisoned(std::string_view during);
}  // namespace detail

// Locks `mutex`, waiting as long as needed. A poisoned mutex is taken back into use with one
// warning and its data unchanged.
template <class T>
MutexGuard<T> lock_recovered(Mutex<T>& mutex, std::string_view during) {
  auto [guard, was_poisoned] = mutex.lock();
  if (was_poisoned) {
    detail::warn_poisoned(during);
    mutex.clear_poison();
  }
  return std::move(guard);
}

}  // namespace panic_guard
