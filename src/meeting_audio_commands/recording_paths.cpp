// Paths of a native recording under the sessions folder, confined to it.
#include "meeting_audio_commands/recording_paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/storage.hpp"
#include "base/private_files.hpp"
#include "meeting_media_host/assets.hpp"
#include "common/try.hpp"

namespace meeting_audio_commands {
namespace {

namespace fs = std::filesystem;

// Whether `inner` lies in `outer`, component by component (so "/a/bc" is not inside "/a/b").
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

fs::path native_sessions_path(const fs::path& app_root) {
  return fs::path(app_root.string() + "/sessions");
}

std::expected<fs::path, std::string> archive_path(std::string_view chat_id, std::string_view recording_id) {
  return archive_path_in_sessions(native_sessions_path(TRY(storage::app_root())), chat_id, recording_id);
}

std::expected<fs::path, std::string> archive_path_in_sessions(const fs::path& sessions,
                                                              std::string_view chat_id,
                                                              std::string_view recording_id) {
  if (!assets::safe_id(chat_id) || !assets::safe_id(recording_id))
    return std::unexpected(std::string("Invalid recording identity"));
  TRY(private_files::create_private_dir(sessions));
  std::error_code ec;
  const fs::path canonical_sessions = fs::canonical(sessions, ec);
  if (ec) return std::unexpected(ec.message());
  const fs::path chat = canonical_sessions / chat_id;
  TRY(private_files::create_private_dir(chat));

  const fs::path canonical_chat = fs::canonical(chat, ec);
  if (ec) return std::unexpected(ec.message());
  if (!within(canonical_chat, canonical_sessions))
    return std::unexpected(std::string("Recording directory escapes workspace"));
  // A chat folder linked to another chat's would take in recordings that are listed under
  // neither: the listing skips linked folders and the manifest names the other chat.
  if (is_link(chat)) return std::unexpected(std::string("Recording assets must not be symlinks"));
  fs::path wav = canonical_chat / fmt::format("record_native_{}.wav", recording_id);
  if (is_link(wav) || is_link(segments_path(wav)))
    return std::unexpected(std::string("Recording assets must not be symlinks"));
  return wav;
}

fs::path segments_path(const fs::path& final_wav) {
  return final_wav.parent_path() / fmt::format(".{}.native.parts", final_wav.filename().string());
}

}  // namespace meeting_audio_commands
