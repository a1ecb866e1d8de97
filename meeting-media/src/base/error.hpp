// Failures of the helper program: a message with a chain of causes. An operation that wraps
// another's failure puts its own context message over it; the command line prints the whole
// chain, outermost first, each part after ": ".
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace mm {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The error for an errno value, worded as the platform words it.
  static Error from_errno(int err);

  // This error with `outer` placed over it as its context message.
  Error context(std::string outer) const& {
    Error e(std::move(outer));
    e.chain_.insert(e.chain_.end(), chain_.begin(), chain_.end());
    return e;
  }

  // The outermost message only.
  const std::string& message() const { return chain_.front(); }
  // The message and every cause, each cause after ": ".
  std::string full() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
      if (i) out += ": ";
      out += chain_[i];
    }
    return out;
  }

 private:
  std::vector<std::string> chain_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}
// The current errno as a failure.
std::unexpected<Error> fail_errno();
std::unexpected<Error> fail_errno(int err);

}  // namespace mm
