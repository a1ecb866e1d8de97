// The login token's place in the Secret Service, reached without ever prompting and without
// holding the caller for more than a few seconds. A new keyring, or a locked one, can only be
// used after a prompt, and nobody may be there to answer it (a fresh minimal desktop, a remote
// session): such a keyring counts as absent, and the token goes to its file instead. Each
// operation talks to the service on a worker thread through a service proxy that refuses every
// prompt; the caller waits at most `ANSWER_BOUND`, then cancels the work and goes on without the
// service. After one such time-out the service is not asked again in this run.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace token::keyring {

inline constexpr std::chrono::milliseconds ANSWER_BOUND{3000};

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// A keyring daemon on a busy machine may take longer than the bound to answer a test.
void set_answer_bound(std::chrono::milliseconds bound);
}  // namespace testing
#endif

// Stores `secret` (any bytes) as the item of `root` in the default collection, when that
// collection exists and is unlocked. False when nothing was stored: no Secret Service, no usable
// default collection, no answer in time, or the service asked for a prompt.
bool store(const std::filesystem::path& root, std::string_view secret);

// The secret of `root` found among unlocked items (its bytes as stored); none when there is
// none, or when the service cannot tell without a prompt or in time.
std::optional<std::string> lookup(const std::filesystem::path& root);

// Removes the items of `root` from unlocked collections (a locked one cannot be changed without
// a prompt and keeps them).
void clear(const std::filesystem::path& root);

}  // namespace token::keyring
