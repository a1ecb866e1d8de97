/*
 * Guards the single slot that ties a recording id to its helper session and to the epoch at which
 * it was claimed. `spawn_owner` fills the slot, the lookups read it, and retiring the owner
 * advances the epoch before stopping the entry claimed under the old one. Checks and changes of
 * the slot happen under its lock, while waiting for a helper to exit happens outside it.
 */
#include "meeting_audio_commands/active_recording.hpp"

#include <atomic>
#include <system_error>
#include <thread>

#include "base/poison_mutex.hpp"
#include "base/threads.hpp"
#include "meeting_audio_commands/prewarm_state.hpp"

namespace meeting_audio_commands {

namespace {

using meeting_audio::AudioCause;
using meeting_audio::AudioError;

std::atomic<std::uint64_t> owner_epoch{0};

// A plain lock: a poisoned slot fails the commands that claim or look up a recording, while
// the shutdown and the pre-warm use the data as it is.
panic_guard::Mutex<std::optional<ActiveRecording>>& active_slot() {
  static panic_guard::Mutex<std::optional<ActiveRecording>> slot;
  return slot;
}

constexpr auto RETIRE_TIMEOUT = std::chrono::seconds(5);
constexpr auto SHUTDOWN_POLL = std::chrono::milliseconds(10);

bool still_running(const ActiveRecording& entry) {
  return !entry.session->snapshot().exited;
}

}  // namespace

std::uint64_t current_owner_epoch() {
  return owner_epoch.load();
}

std::expected<std::shared_ptr<host::Session>, AudioError> active(std::string_view recording_id) {
  auto [slot, poisoned] = active_slot().lock();
  if (poisoned) return std::unexpected(AudioError::poisoned());
  // The entry is returned even when its helper has exited, so callers must read the snapshot
  // themselves. A null pointer means another id or an empty slot, and is not an error.
  if (*slot && (*slot)->recording_id == recording_id) return (*slot)->session;
  return std::shared_ptr<host::Session>();
}

std::expected<std::optional<ActiveRecording>, std::string> active_entry(std::string_view recording_id) {
  auto [slot, poisoned] = active_slot().lock();
  if (poisoned) return std::unexpected(std::string(meeting_audio::POISONED_LOCK));
  if (*slot && (*slot)->recording_id == recording_id) return *slot;
  return std::optional<ActiveRecording>();
}

std::expected<bool, std::string> still_owned(std::string_view recording_id) {
  auto [slot, poisoned] = active_slot().lock();
  if (poisoned) return std::unexpected(std::string(meeting_audio::POISONED_LOCK));
  return *slot && (*slot)->recording_id == recording_id && still_running(**slot);
}

bool begin_prewarm_unless_recording() {
  auto [slot, poisoned] = active_slot().lock();
  (void)poisoned;
  if (*slot && still_running(**slot)) return false;
  set_prewarm_running(true);
  return true;
}

std::expected<Spawned, AudioError> spawn_owner(std::uint64_t epoch, std::string recording_id,
                                               host::Command command,
                                               const std::filesystem::path& parts_folder,
                                               const std::filesystem::path& registry) {
  auto [slot, poisoned] = active_slot().lock();
  if (poisoned) return std::unexpected(AudioError::poisoned());
  // Checked under the slot lock so that retiring cannot slip past. If the epoch advances before
  // this line, the claim is refused; if it advances later, the shutdown thread waits for the lock,
  // then finds the new entry with the retired epoch and stops it.
  if (owner_epoch.load() != epoch) {
    return std::unexpected(AudioError::make(AudioCause::native_ipc, "Recording owner was destroyed"));
  }
  if (*slot && still_running(**slot)) {
    return std::unexpected(
        AudioError::make(AudioCause::internal, "A native recording still owns its process"));
  }
  Spawned out;
  std::error_code ec;
  // Read before the helper starts, so the result describes the registry as this recording found
  // it; a failed check counts as not existing.
  out.registry_existed = std::filesystem::exists(registry, ec) && !ec;
  out.prewarm_running = prewarm_state().running;
  auto session = host::Session::spawn_command(std::move(command), parts_folder);
  // The slot is assigned only after a successful spawn, so a failure here leaves the previous
  // entry in place.
  if (!session) return std::unexpected(AudioError::make(AudioCause::internal, std::move(session.error())));
  out.session = std::make_shared<host::Session>(std::move(*session));
  *slot = ActiveRecording{std::move(recording_id), out.session, epoch};
  return out;
}

void retire_recording_owner() {
  // `fetch_add` returns the value before the increment, which is the epoch stored with the entry
  // to stop: going from 4 to 5 shuts down epoch 4 and spares a recording claimed under 5.
  const std::uint64_t retired = owner_epoch.fetch_add(1);
  threads::spawn_or_panic("", [retired] {
    shutdown_owner(true, retired, std::chrono::duration_cast<std::chrono::milliseconds>(RETIRE_TIMEOUT));
  });
}

// Asks the slot's helper to stop and waits until it exits or `timeout` runs out, without reporting
// which. When `only_for_epoch` is false the epoch is ignored and whatever entry is held gets
// stopped.
void shutdown_owner(bool only_for_epoch, std::uint64_t epoch, std::chrono::milliseconds timeout) {
  std::shared_ptr<host::Session> session;
  {
    auto [slot, poisoned] = active_slot().lock();
    (void)poisoned;
    if (!*slot || (only_for_epoch && (*slot)->epoch != epoch)) return;
    // The copied pointer keeps the session alive after the lock is released, even if a later spawn
    // replaces the entry during the wait.
    session = (*slot)->session;
  }
  session->request_stop();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!session->snapshot().exited && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(SHUTDOWN_POLL);
  }
}

}  // namespace meeting_audio_commands
