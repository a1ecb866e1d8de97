// Recovery manifests, acceptance marks, the listing of recordings to recover and the merge of
// an inspection into a listed entry.
#include "meeting_media_host/assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/errno_message.hpp"
#include "base/logging.hpp"
#include "base/private_files.hpp"
#include "protocol.hpp"
#include "common/try.hpp"
#include "common/unique_fd.hpp"
#include "common/write_all.hpp"
#include "meeting_media_host/compact_json.hpp"
#include "strict_json.hpp"

namespace assets {
namespace {

namespace fs = std::filesystem;
namespace json = meeting_media_host::json;

// The two parts are 15 and 14 bytes long, so with a 36-byte id between them a manifest's name is
// 65 bytes, the length `list` tests for. `manifest` spells the same name out in its format string,
// so the two must change together.
constexpr std::string_view MANIFEST_PREFIX = ".record_native_";
constexpr std::string_view MANIFEST_SUFFIX = ".recovery.json";

std::string os_error(int err) {
  return sys::errno_message(err);
}

bool hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A missing key and a value of another type both count as no match, so callers need no type check
// of their own.
bool text_member(const nlohmann::json& object, const char* key, std::string_view expected) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// Reads a manifest that is a regular file of at most MAX_MANIFEST bytes (opened without
// following a link and without blocking on a FIFO); nullopt otherwise.
std::optional<std::string> read_manifest(const fs::path& path, std::string& why) {
  auto bytes = private_files::read_file_nofollow(path, MAX_MANIFEST);
  if (bytes) return std::move(*bytes);
  using Stage = private_files::ReadError::Stage;
  // `why` is set only on this failure path, so a caller may use it only after a nullopt.
  switch (bytes.error().stage) {
    case Stage::NotRegular:
      why = "not a regular file";
      break;
    case Stage::TooLarge:
      why = "larger than its budget";
      break;
    default:
      why = bytes.error().code.message();
  }
  return std::nullopt;
}

// `list` leaves such a file out of its result without a word there, so this warning is where the
// reason shows.
void skipped(const fs::path& path, std::string_view why) {
  logging::get("meeting_media_host")
      ->warn("[MeetingMedia] Recovery manifest {} not listed: {}", logging::quoted(path), why);
}

// Creates `path` new with mode 0600, writes `bytes` and flushes the file and its folder. A file
// that did not get all of that is removed again: left empty or cut short (a full disk), it
// would stand in the way of writing it again. Error: the errno value.
std::expected<void, int> create_flushed(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes an existing name, even a dangling link, fail with EEXIST instead of being opened
  // or cut; `create` relies on that value.
  sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  // Nothing was created here, so `discard` must not run: it would unlink a file that belongs to
  // someone else.
  if (!fd) return std::unexpected(errno);
  // The errno value comes in as an argument, read before the close and the unlink can overwrite
  // it.
  const auto discard = [&](int err) {
    fd.reset();
    ::unlink(path.c_str());
    return std::unexpected(err);
  };
  if (auto written = sys::write_all(fd.get(), bytes); !written) return discard(written.error());
  if (::fsync(fd.get()) != 0) return discard(errno);
  // The close is checked because a write error may show only here. `close` has already given the
  // descriptor up, so the reset in `discard` does not close it twice.
  if (fd.close() != 0) return discard(errno);
  // The fsync of the file covers its contents; the new name is an entry of the folder, which needs
  // its own flush to survive a power loss.
  sys::UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return discard(errno);
  return {};
}

// Whether the manifest at `path` is a regular file that is not one whole JSON value (empty, cut
// short) or cannot be read. A start writes its manifest whole before it starts the helper, so
// such a file is left by a start that failed before it recorded anything (by a crash, or by an
// older build on a full disk): no recording stands behind it.
bool unfinished_manifest(const fs::path& path) {
  struct stat st {};
  // lstat does not follow a link, so a link, folder or FIFO under this name gives false and
  // `create` leaves it in place.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string why;
  const auto bytes = read_manifest(path, why);
  return !bytes || !strict_json::parse(*bytes);
}

}  // namespace

// The 36 bytes are groups of 8, 4, 4, 4 and 12 digits with a dash between them. No slash or dot
// can pass, so an accepted id cannot lead out of the folder when it becomes part of a file name.
bool safe_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !hex(id[i])) return false;
  }
  return true;
}

std::expected<fs::path, std::string> manifest(const fs::path& folder, std::string_view recording_id) {
  if (!safe_id(recording_id)) return std::unexpected(std::string("Invalid recording identity"));
  return folder / fmt::format(".record_native_{}.recovery.json", recording_id);
}

// Only the last extension is swapped: `.recovery.json` becomes `.recovery.accepted`. An invalid id
// returns the error of `manifest`.
std::expected<fs::path, std::string> tombstone(const fs::path& folder, std::string_view recording_id) {
  auto path = manifest(folder, recording_id);
  if (!path) return path;
  return path->replace_extension("accepted");
}

std::expected<void, std::string> write_new(const fs::path& path, std::string_view bytes) {
  // A bare file name has an empty parent path, which `create_flushed` could not open for its
  // folder flush; it is refused before a file is made.
  if (!path.has_parent_path()) return std::unexpected(std::string("Missing asset directory"));
  if (auto written = create_flushed(path, bytes); !written) return std::unexpected(os_error(written.error()));
  return {};
}

// The ids inside `recovery` must equal the arguments, because `list` later compares the stored ids
// with the folder and file names and passes over a manifest that disagrees. All checks come before
// the first file operation, so a refused object leaves nothing on disk.
std::expected<void, std::string> create(const fs::path& folder, std::string_view chat_id,
                                        std::string_view recording_id, const nlohmann::json& recovery) {
  const std::string invalid = "Invalid native recording provenance";
  if (!recovery.is_object()) return std::unexpected(invalid);
  if (!text_member(recovery, "recordingId", recording_id) || !text_member(recovery, "chatId", chat_id))
    return std::unexpected(invalid);
  auto user = recovery.find("userId");
  if (user == recovery.end() || !user->is_string() || user->get_ref<const std::string&>().empty())
    return std::unexpected(invalid);
  if (!text_member(recovery, "storageKind", "native")) return std::unexpected(invalid);
  // The version must be the JSON integer 1; 1.0 and "1" are both refused.
  auto version = recovery.find("version");
  if (version == recovery.end() || !version->is_number_integer() || *version != 1)
    return std::unexpected(invalid);

  std::string text;
  try {
    text = json::compact(recovery);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // `list` skips files above this same limit, so a larger manifest could be stored but never
  // recovered.
  if (text.size() > MAX_MANIFEST)
    return std::unexpected(std::string("Recording provenance exceeds its budget"));
  const fs::path path = TRY(manifest(folder, recording_id));
  auto written = create_flushed(path, text);
  // An existing manifest is replaced only if it is unfinished; a whole one is kept and reported
  // below. ENOENT from the unlink means the file has gone meanwhile, which serves as well. There
  // is one retry, and if another file has taken the name by then, O_EXCL fails again with EEXIST.
  if (!written && written.error() == EEXIST && unfinished_manifest(path)) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) written = create_flushed(path, text);
  }
  if (!written && written.error() == EEXIST)
    return std::unexpected(std::string("Recording already has a recovery manifest"));
  if (!written) return std::unexpected(os_error(written.error()));
  return {};
}

std::string to_text(const Catalog& catalog) {
  // Put together by hand to keep `pending` first: a nlohmann::json object sorts its keys and would
  // put `acceptedIds` before it. An empty catalog gives {"pending":[],"acceptedIds":[]}.
  std::string out = R"({"pending":[)";
  for (std::size_t i = 0; i < catalog.pending.size(); ++i) {
    if (i) out += ',';
    out += json::compact(catalog.pending[i]);
  }
  out += R"(],"acceptedIds":[)";
  for (std::size_t i = 0; i < catalog.accepted_ids.size(); ++i) {
    if (i) out += ',';
    out += worker::quote(catalog.accepted_ids[i]);
  }
  out += "]}";
  return out;
}

// Walks two levels, chat folders and then the files in each. A file system error ends the whole
// listing with its text, while a manifest that is too large, unreadable or malformed is only
// logged and skipped.
std::expected<Catalog, std::string> list(const fs::path& sessions, std::string_view user_id) {
  Catalog catalog;
  std::error_code ec;
  fs::directory_iterator chats(sessions, ec);
  // Without a sessions folder there is nothing to recover: an empty catalog, not an error.
  if (ec == std::errc::no_such_file_or_directory) return catalog;
  if (ec) return std::unexpected(ec.message());
  for (; chats != fs::directory_iterator(); chats.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const std::string chat_name = chats->path().filename().string();
    if (!safe_id(chat_name)) continue;
    // symlink_status looks at the entry itself, so a link to a folder is not entered; the same
    // test below keeps out links to files.
    auto chat_status = fs::symlink_status(chats->path(), ec);
    if (ec) return std::unexpected(ec.message());
    if (!fs::is_directory(chat_status)) continue;
    fs::directory_iterator files(chats->path(), ec);
    if (ec) return std::unexpected(ec.message());
    for (; files != fs::directory_iterator(); files.increment(ec)) {
      if (ec) return std::unexpected(ec.message());
      const std::string name = files->path().filename().string();
      // With the total fixed at 65 bytes, the prefix and suffix cannot overlap and exactly 36
      // bytes are left between them for the id. Acceptance marks fail the suffix test.
      if (name.size() != 65 || !name.starts_with(MANIFEST_PREFIX) || !name.ends_with(MANIFEST_SUFFIX))
        continue;
      const std::string recording_id = name.substr(MANIFEST_PREFIX.size(), 36);
      if (!safe_id(recording_id)) continue;
      auto status = fs::symlink_status(files->path(), ec);
      if (ec) return std::unexpected(ec.message());
      if (!fs::is_regular_file(status)) continue;
      auto size = fs::file_size(files->path(), ec);
      if (ec) return std::unexpected(ec.message());
      if (size > MAX_MANIFEST) {
        skipped(files->path(), "larger than its budget");
        continue;
      }
      std::string why;
      auto bytes = read_manifest(files->path(), why);
      if (!bytes) {
        skipped(files->path(), why);
        continue;
      }
      auto entry = strict_json::parse(*bytes);
      if (!entry) {
        skipped(files->path(), "not one JSON value (truncated or malformed)");
        continue;
      }
      // Passed over without a warning: a manifest of another user is an ordinary find. One copied
      // to another chat folder or renamed to another id is left out too, as its contents no longer
      // match its place.
      if (!entry->is_object() || !text_member(*entry, "userId", user_id) ||
          !text_member(*entry, "chatId", chat_name) || !text_member(*entry, "recordingId", recording_id))
        continue;
      const fs::path mark = TRY(tombstone(chats->path(), recording_id));
      // A missing mark is a plain false that leaves `ec` clear; only a failed lookup sets it.
      bool accepted = fs::exists(mark, ec);
      if (ec) return std::unexpected(ec.message());
      // An accepted recording is reported by its id alone. A pending one goes out whole, with its
      // status and error code set on the parsed copy; the file on disk is not changed.
      if (accepted) {
        catalog.accepted_ids.push_back(recording_id);
      } else {
        (*entry)["status"] = "failed";
        (*entry)["errorCode"] = "app_restarted";
        catalog.pending.push_back(std::move(*entry));
      }
    }
    // A failed step of the iterator ends the loop with the error held here.
    if (ec) return std::unexpected(ec.message());
  }
  if (ec) return std::unexpected(ec.message());
  return catalog;
}

void apply_inspection(nlohmann::json& entry, const Inspection& inspection) {
  // `hasAudio` is true here although nothing could be counted, so a failed inspection is not
  // mistaken for an empty recording.
  auto failed = [&] {
    entry["hasAudio"] = true;
    entry["errorCode"] = "archive_unavailable";
  };
  if (std::holds_alternative<std::monostate>(inspection)) {
    entry["hasAudio"] = false;
    return;
  }
  if (std::holds_alternative<InspectFailed>(inspection)) return failed();
  auto value = strict_json::parse(std::get<InspectOutput>(inspection).bytes);
  if (!value || !value->is_object()) return failed();
  auto frames = value->find("frames");
  if (frames == value->end()) return failed();
  // Every check comes before the first write to `entry`, so unusable output changes only the two
  // members that `failed` sets.
  auto count = strict_json::u64(*frames);
  if (!count) return failed();
  auto duration = value->find("durationSeconds");
  // A missing duration is stored as null. For example, {"frames":0} gives a null duration and
  // `hasAudio` false, and the entry keeps the `errorCode` it came with.
  entry["durationSeconds"] = duration == value->end() ? nlohmann::json(nullptr) : *duration;
  entry["hasAudio"] = *count > 0;
}

// The manifest stays beside the mark: `list` starts from manifests and reports an accepted id only
// while both exist.
std::expected<void, std::string> acknowledge(const fs::path& folder, std::string_view recording_id) {
  const fs::path path = TRY(manifest(folder, recording_id));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_error(errno));
  }
  const fs::path mark = TRY(tombstone(folder, recording_id));
  // lstat sees a dangling link as something present, so it ends in the error below and not in an
  // attempt to write the mark.
  if (::lstat(mark.c_str(), &st) != 0) {
    if (errno == ENOENT) return write_new(mark, "accepted\n");

    return std::unexpected(os_error(errno));
  }
  // A mark already in place is success, so acknowledging again changes nothing.
  if (S_ISREG(st.st_mode)) return {};
  return std::unexpected(std::string("Invalid recording acknowledgement"));
}

}  // namespace assets
