// ScopeExit: runs a clean-up when the scope it lives in ends, however it ends (a return, an
// early ASSERT, an exception). The one scope-exit idiom of this program: state that must be put
// back (a flag, a setting a test changed, a waiter to wake) is put back by one of these, not by
// a guard struct of its own or the same statement on every return path.
//
//   relaunching.store(true);
//   const ScopeExit done([] { relaunching.store(false); });
//
// The clean-up must not throw: it runs from a destructor.
#pragma once

#include <utility>

namespace sys {

template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F clean_up) : clean_up_(std::move(clean_up)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { clean_up_(); }

 private:
  F clean_up_;
};

}  // namespace sys
