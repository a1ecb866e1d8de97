/*
 * Looks for an installed Node.js, either ahead of time on a background thread or on demand when
 * the start asks for it. The prefetch puts the receiving end of a one-shot channel into a global
 * slot, and its thread sends the answer through the other end. The source collects that answer and
 * searches by itself only when there is no prefetch result. A lookup that found nothing and a wait
 * that ran out both count as answers, so neither leads to a second search.
 */
#include "node/system_runtime.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/startup_metrics.hpp"
#include "core/storage.hpp"
#include "base/console.hpp"
#include "base/one_shot.hpp"
#include "base/panic_guard.hpp"
#include "base/threads.hpp"
#include "common/utf8.hpp"
#include "base/text.hpp"

namespace node {
namespace fs = std::filesystem;

namespace {

// How long the start waits for the background lookup before it moves on without it.
constexpr std::chrono::seconds PREFETCH_WAIT{30};

// The lookup's answer, from the prefetch thread to the collector: a path, or none found.
using PrefetchReceiver = one_shot::Receiver<std::optional<std::string>>;

// Stays raised even when the thread could not be started, so a later call does not try again.
std::atomic<bool> prefetch_set{false};
panic_guard::Mutex<std::optional<PrefetchReceiver>> SYSTEM_NODE_PREFETCH;

// stat follows symlinks, so a link whose target is gone counts as missing.
bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// A rejected path does not end the lookup: the search goes on with the next place, and only an
// exhausted list gives nullopt.
std::optional<std::string> find_system_node(const std::string& home) {
  // 1-2: the user's login shell.
  std::string shell = "bash";
  if (const char* s = std::getenv("SHELL"); s && utf8::is_valid(s)) shell = s;
  // A login shell reads the user's profile, so a PATH set up there is in force. The fallback echo
  // lets the command succeed when `which` finds nothing; the empty line is then skipped below.
  auto shell_run = probe_output(shell, {"-l", "-c", "which node 2>/dev/null || echo ''"});
  if (shell_run) {
    std::string out = text::lossy_utf8(*shell_run);
    auto all_lines = text::lines(out);
    std::string line(all_lines.empty() ? std::string_view{} : text::trim(all_lines.front()));
    if (!line.empty()) {
      std::error_code ec;
      // This overload reports a missing target through ec instead of throwing. The resolved path,
      // not the link, is what gets validated and returned.
      fs::path canonical = fs::canonical(line, ec);
      if (ec) {
        console::out(
            "⚠️  System Node.js at {} is a broken symlink (target not found), will download new version...",
            line);
      } else if (metadata_readable(canonical) && is_node_version_valid(canonical.string())) {
        console::out("✅ Found system Node.js at: {}", canonical.string());
        console::out("   └─ Symlink resolved from {} — v22 binary, native modules OK", line);
        return canonical.string();
      } else {
        console::out("⚠️  System Node.js at {} failed validation, will download new version...",
                     canonical.string());
      }
    }
  }
  // 3: the fixed list.
  const std::string candidates[] = {
      (storage::sidecar_app_root(home) / "node" / "bin/node").string(),
      "/usr/local/bin/node",
      "/opt/homebrew/bin/node",
      fmt::format("{}/.nvm/versions/node/v{}/bin/node", home, PINNED_NODE_VERSION),
      fmt::format("{}/.local/share/fnm/node-versions/v{}/installation/bin/node", home, PINNED_NODE_VERSION),
      fmt::format("{}/.local/share/fnm/aliases/default/bin/node", home),
  };
  // The order is the preference: the first valid entry wins. Missing entries are passed over
  // silently, rejected ones are logged, and the path is returned as written, with symlinks
  // unresolved.
  for (const auto& candidate : candidates) {
    if (!metadata_readable(candidate)) continue;
    if (is_node_version_valid(candidate)) {
      console::out("✅ Found valid Node.js at fixed path: {}", candidate);
      console::out("   └─ v22 binary, native modules OK");
      return candidate;
    }
    console::out("⚠️  Fixed path Node.js at {} failed validation, will download new version...",
                 candidate);
  }
  return std::nullopt;
}

threads::JoinHandle prefetch_system_node() {
  auto [prefetch_sender, channel] = one_shot::channel<std::optional<std::string>>();
  {
    bool expected = false;
    // The exchange lets one caller through even when two race; the others get an empty handle. The
    // receiver is stored before the thread starts, so a collector can wait on it from then on.
    if (!prefetch_set.compare_exchange_strong(expected, true)) return {};
    *panic_guard::lock_recovered(SYSTEM_NODE_PREFETCH, "read system node prefetch") = channel;
  }
  std::string home = home_text();
  auto body = [sender = std::move(prefetch_sender), home]() mutable {
    startup_metrics::record_stage("runtime_prefetch", "started");
    console::out("🔍 Searching for system Node.js...");
    auto found =
        panic_guard::catch_unwind_guarded_str("system node prefetch", [&] { return find_system_node(home); });
    // A panic in the lookup counts as "not found". Something is sent either way, so the collector
    // need not sit out the full wait.
    std::optional<std::string> result = found ? *found : std::nullopt;
    startup_metrics::record_stage("runtime_prefetch", result ? "completed" : "unavailable");
    sender.send(std::move(result));
  };
  auto started = threads::spawn_thread("tovrane-runtime-prefetch", std::move(body));
  if (!started) {
    console::out("⚠️  Could not start the background Node.js lookup");
    return {};
  }
  return std::move(*started);
}

// Gives a path, NoSystemRuntime when the lookup came back empty or too late, or NoPrefetchResult
// when there was nothing to collect.
PrefetchOutcome take_prefetched_system_node() {
  if (!prefetch_set.load()) return NoPrefetchResult{};
  // The slot's lock stays held during the wait, so a second collector waits behind the first.
  auto slot = panic_guard::lock_recovered(SYSTEM_NODE_PREFETCH, "read system node prefetch");
  // The flag is raised before the receiver is stored, so the slot can still be empty here.
  if (!*slot) return NoPrefetchResult{};
  const PrefetchReceiver& channel = **slot;
  // A taken answer spends the channel: a later collector finds it disconnected.
  const auto received = channel.wait_for(PREFETCH_WAIT);
  // The channel is read before the wait's result is judged, so an answer arriving just as the time
  // ran out is still used.
  if (auto message = channel.take()) {
    if (*message) return std::move(**message);
    return NoSystemRuntime{};
  }
  if (received != one_shot::Received::timed_out) return NoPrefetchResult{};
  console::out(
      "⚠️  The background Node.js lookup did not finish within {}s — the managed runtime will be used instead",
      PREFETCH_WAIT.count());
  // The receiver stays in the slot after a timeout, so a later collector can still pick up a late
  // answer.
  return NoSystemRuntime{};
}

NodeSource system_node_source(std::string home) {
  return {
      "system", [home = std::move(home)]() -> std::optional<std::string> {
        // NoSystemRuntime matches neither branch below and leaves this empty, which skips a second
        // search.
        std::optional<std::string> found;
        auto outcome = take_prefetched_system_node();
        if (std::holds_alternative<NoPrefetchResult>(outcome)) {
          console::out("🔍 Searching for system Node.js...");
          found = find_system_node(home);
        } else if (auto* path = std::get_if<std::string>(&outcome)) {
          found = *path;
        }
        if (!found) {
          console::out(
              "⚠️  No usable system Node.js was found — either none is installed and on PATH, or one was found and rejected (in which case the reason was logged just above). The remaining sources will be tried.");
          return std::nullopt;
        }
        // This affects the log only; the path is returned in both cases.
        if (is_downloaded_runtime(*found, home))
          console::out(
              "ℹ️  Runtime at {} is the copy previously downloaded by Tovrane, not a system installation",
              *found);
        return found;
      }};
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// The slot is emptied before the flag is lowered; the other way round, a prefetch starting in
// between could lose its new receiver.
void reset_prefetch() {
  *panic_guard::lock_recovered(SYSTEM_NODE_PREFETCH, "read system node prefetch") = std::nullopt;
  prefetch_set = false;
}
}  // namespace testing
#endif

}  // namespace node
