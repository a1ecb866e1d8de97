// File-system operations for pages, limited to the program's file scope. A path is judged by
// where it really leads: made absolute, its links followed and its "." and ".." folded; a path
// that does not exist yet is judged by its nearest existing folder. Files are opened without
// blocking (a FIFO never holds the main thread) and read only when they are regular files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <variant>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>

#include <glib.h>

#include <fmt/format.h>

#include "base/errno_message.hpp"
#include "shell/internal/plugin_util.hpp"
#include "shell/internal/operation.hpp"
#include "resources.hpp"
#include "shell/page_limits.hpp"
#include "common/scope_exit.hpp"
#include "common/try.hpp"
#include "common/unique_fd.hpp"
#include "common/write_all.hpp"

namespace shell::detail {
namespace fs_ops {
namespace {

namespace fs = std::filesystem;

// Whole files are answered as arrays of numbers; beyond this a page should read in parts.
constexpr std::size_t MAX_READ_BYTES = 16u << 20;
constexpr std::size_t MAX_LINE_BYTES = 1u << 20;

// A scope pattern with its variable resolved: a folder and everything below it, or one path.
struct ScopeEntry {
  fs::path path;
  bool below;
};

std::optional<std::string> variable_folder(const Core& core, std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> NAMES[] = {
      {"$HOME", "home"},        {"$DESKTOP", "desktop"}, {"$DOWNLOAD", "download"}, {"$DOCUMENT", "document"},
      {"$APPDATA", "app_data"}, {"$TEMP", "temp"},       {"$RESOURCE", "resource"}};
  for (const auto& [variable, folder] : NAMES)
    if (variable == name) {
      auto path = named_folder_of(core, std::string(folder));
      return path && *path && !(*path)->empty() ? std::optional<std::string>(**path) : std::nullopt;
    }
  return std::nullopt;
}

// Absolute, links followed as far as the path exists, folded; the rest folded lexically.
fs::path really(const fs::path& path) {
  std::error_code error;
  fs::path out = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : out;
}

std::vector<ScopeEntry> resolved_scope(const Core& core) {
  std::vector<ScopeEntry> out;
  for (const std::string& pattern : core.context.file_scope) {
    std::string text = pattern;
    if (text.starts_with('$')) {
      const auto slash = text.find('/');
      const auto folder = variable_folder(core, std::string_view(text).substr(0, slash));
      if (!folder) continue;  // a folder this system does not have admits nothing
      text = *folder + (slash == std::string::npos ? "" : text.substr(slash));
    }
    const bool below = text.ends_with("/**");
    if (below) text.resize(text.size() - 3);
    if (text.empty()) text = "/";
    if (!fs::path(text).is_absolute()) continue;
    out.push_back({really(text), below});
  }
  return out;
}

bool within(const fs::path& path, const ScopeEntry& entry) {
  if (!entry.below) return path == entry.path;
  auto p = path.begin();
  for (auto e = entry.path.begin(); e != entry.path.end(); ++e, ++p) {
    if (e->empty()) continue;  // "/a/" ends with an empty component
    if (p == path.end() || *p != *e) return false;
  }
  return true;
}

// The path the operation acts on, when the scope admits it. `follow_last`: a link as the last
// component is judged by its target (reading, writing); otherwise by itself (stat, remove).
// Runs off the main thread: following links and folding costs time that grows with the path.
std::expected<fs::path, std::string> scoped(const std::vector<ScopeEntry>& scope, const std::string& text,
                                            bool follow_last = true) {
  const fs::path path(text);
  if (!path.is_absolute() || text.find('\0') != std::string::npos)
    return std::unexpected(fmt::format("forbidden path: {}", shown(text)));
  fs::path real;
  const fs::path folded = path.lexically_normal();
  if (follow_last || !folded.has_filename() || folded == folded.root_path()) {
    real = really(folded);
  } else {
    real = really(folded.parent_path()) / folded.filename();
  }
  for (const auto& entry : scope)
    if (within(real, entry)) return real;
  return std::unexpected(fmt::format("forbidden path: {}", shown(text)));
}

// Opens without blocking and without following a last link (the path is already resolved).
std::expected<sys::UniqueFd, std::string> open_regular(const fs::path& path, int flags, const char* what) {
  sys::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0666));
  if (!fd)
    return std::unexpected(
        fmt::format("failed to {} {}: {}", what, shown(path.string()), sys::errno_message()));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("failed to {} {}: not a regular file", what, shown(path.string())));
  // Reads and writes of a regular file never block; back to the ordinary mode for them.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Openings of files to read under way, by the file system (device) they wait on. A file system
// that keeps one waiting (a dead network share, a FUSE server that does not answer) is taken as
// not answering: further reads from it are refused at once instead of each holding a thread that
// may never come back.
class FileSystemWaits {
 public:
  using Clock = std::chrono::steady_clock;
  // Enters an opening on `device`; refused while an earlier one has waited past `stalled`.
  std::expected<std::multimap<dev_t, Clock::time_point>::iterator, std::monostate> enter(
      dev_t device, std::chrono::milliseconds stalled) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    const auto [first, last] = reads_.equal_range(device);
    for (auto it = first; it != last; ++it)
      if (now - it->second >= stalled) return std::unexpected(std::monostate());
    return reads_.emplace(device, now);
  }
  void leave(std::multimap<dev_t, Clock::time_point>::iterator read) {
    std::lock_guard lock(mutex_);
    reads_.erase(read);
  }

 private:
  std::mutex mutex_;
  std::multimap<dev_t, Clock::time_point> reads_;
};

FileSystemWaits& file_system_waits() {
  static FileSystemWaits waits;
  return waits;
}

// Opens a file to read it whole, unless its file system has left another opening waiting for
// half the time a heavy call may hold its window (before that call steps aside, so the
// window's next read of that file system is refused, not held too).
std::expected<sys::UniqueFd, plugins::ReadFailure> open_to_read(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return plugins::open_small_file(path.string());
  auto entered = file_system_waits().enter(st.st_dev, HEAVY_TASK_STALL / 2);
  if (!entered) return std::unexpected(plugins::ReadFailure{false, "its file system does not answer"});
  const sys::ScopeExit left([&] { file_system_waits().leave(*entered); });
  return plugins::open_small_file(path.string());
}

std::expected<std::string, std::string> read_all(const fs::path& path, std::size_t max = MAX_READ_BYTES) {
  auto fd = open_to_read(path);
  std::expected<std::string, plugins::ReadFailure> content = std::unexpected(plugins::ReadFailure{});
  if (fd) {
    content = plugins::read_small_file(*fd, max);
  } else {
    content = std::unexpected(std::move(fd.error()));
  }
  if (!content)
    return std::unexpected(
        fmt::format("failed to read {}: {}", shown(path.string()), content.error().message));
  return std::move(*content);
}

std::expected<void, std::string> write_all(int fd, std::string_view data, const std::string& what) {
  if (auto written = sys::write_all(fd, data); !written)
    return std::unexpected(fmt::format("failed to write {}: {}", what, sys::errno_message(written.error())));
  return {};
}

struct OpenFile {
  sys::UniqueFd fd;
};
struct LineReader {
  sys::UniqueFd fd;
  std::string pending;
  bool at_end = false;
};

// Every operation that judges a path runs on the heavy-operations queue: the scope check
// follows links and folds the path, and reads, writes and folder listings take time that grows
// with what the page names. One queue keeps them in call order (a read sees an earlier write).
// The scope itself is resolved before, on the main thread, since it names the program's folders.

OpResult exists(OpCall& call) {
  const std::string text = TRY(call.args.path("path"));
  return answer_aside(call, [scope = resolved_scope(call.core), text]() -> AsideResult {
    const fs::path path = TRY(scoped(scope, text));
    std::error_code error;
    return dump(fs::exists(path, error));
  });
}

OpResult make_dir(OpCall& call) {
  const std::string text = TRY(call.args.path("path"));
  const bool recursive = TRY(call.args.boolean("recursive"));
  return answer_aside(call, [scope = resolved_scope(call.core), text, recursive]() -> AsideResult {
    const fs::path path = TRY(scoped(scope, text));
    std::error_code error;
    if (recursive) {
      fs::create_directories(path, error);
    } else if (::mkdir(path.c_str(), 0777) != 0) {
      error = std::error_code(errno, std::generic_category());
    }
    if (error)
      return std::unexpected(fmt::format("failed to create folder {}: {}", shown(text), error.message()));
    return dump(nullptr);
  });
}

OpResult open_file(OpCall& call) {
  const std::string text = TRY(call.args.path("path"));
  const bool read = TRY(call.args.boolean("read"));
  const bool write = TRY(call.args.boolean("write"));
  const bool append = TRY(call.args.boolean("append"));
  const bool create = TRY(call.args.boolean("create"));
  const bool truncate = TRY(call.args.boolean("truncate"));
  int flags = (write || append) ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
  if (append) flags |= O_APPEND;
  if (create) flags |= O_CREAT;
  if (truncate) flags |= O_TRUNC;
  return add_resource_aside<OpenFile>(
      call,
      [scope = resolved_scope(call.core), text,
       flags]() -> std::expected<std::shared_ptr<OpenFile>, std::string> {
        const fs::path path = TRY(scoped(scope, text));
        return std::make_shared<OpenFile>(OpenFile{TRY(open_regular(path, flags, "open"))});
      });
}

OpResult read_dir(OpCall& call) {
  const std::string text = TRY(call.args.path("path"));
  return answer_aside(call, [scope = resolved_scope(call.core), text]() -> AsideResult {
    const fs::path path = TRY(scoped(scope, text));
    std::error_code error;
    fs::directory_iterator it(path, error);
    if (error)
      return std::unexpected(fmt::format("failed to read folder {}: {}", shown(text), error.message()));
    Json entries = Json::array();
    for (; it != fs::directory_iterator(); it.increment(error)) {
      std::error_code ignored;
      entries.push_back({{"name", it->path().filename().string()},
                         {"isDirectory", it->is_directory(ignored)},
                         {"isFile", it->is_regular_file(ignored)},
                         {"isSymlink", it->is_symlink(ignored)}});
    }
    if (error)
      return std::unexpected(fmt::format("failed to read folder {}: {}", shown(text), error.message()));
    return dump(entries);
  });
}

OpResult read_file(OpCall& call) {
  const std::string text = TRY(call.args.path("path"));
  return answer_aside(call, [scope = resolved_scope(call.core), text]() -> AsideResult {
    return bytes_text(TRY(read_all(TRY(scoped(scope, text)))));
  });
}

OpResult read_text_file(OpCall& call) {
  const std::string text = TRY(call.args.path("path"));
  return answer_aside(call, [scope = resolved_scope(call.core), text]() -> AsideResult {
    std::string content = TRY(read_all(TRY(scoped(scope, text))));
    if (!g_utf8_validate(content.data(), gssize(content.size()), nullptr))
      return std::unexpected(fmt::format("{} is not UTF-8 text", shown(text)));
    return dump(std::move(content));
  });
}

OpResult read_text_file_lines(OpCall& call) {
  const std::string text = TRY(call.args.path("path"));
  return add_resource_aside<LineReader>(
      call,
      [scope = resolved_scope(call.core), text]() -> std::expected<std::shared_ptr<LineReader>, std::string> {
        const fs::path path = TRY(scoped(scope, text));
        return std::make_shared<LineReader>(LineReader{TRY(open_regular(path, O_RDONLY, "open")), {}, false});
      });
}

// The next line without its line break; [null, true] at the end.
OpResult read_text_file_lines_next(OpCall& call) {
  const auto reader =
      TRY(find_resource<LineReader>(call.core, call.window.config.label, TRY(call.args.rid())));
  for (;;) {
    if (const auto nl = reader->pending.find('\n'); nl != std::string::npos || reader->at_end) {
      if (nl == std::string::npos && reader->pending.empty()) return value(Json::array({nullptr, true}));
      std::string line = reader->pending.substr(0, nl);
      reader->pending.erase(0, nl == std::string::npos ? std::string::npos : nl + 1);
      if (line.ends_with('\r')) line.pop_back();
      if (!g_utf8_validate(line.data(), gssize(line.size()), nullptr))
        return std::unexpected(std::string("the line is not UTF-8 text"));
      return value(Json::array({line, false}));
    }
    if (reader->pending.size() > MAX_LINE_BYTES)
      return std::unexpected(fmt::format("a line is longer than {} bytes", MAX_LINE_BYTES));
    char buffer[65536];
    const ssize_t n = ::read(reader->fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("failed to read: {}", sys::errno_message()));
    if (n == 0) reader->at_end = true;
    reader->pending.append(buffer, std::size_t(n));
  }
}

OpResult remove(OpCall& call) {
  const std::string text = TRY(call.args.path("path"));
  const bool recursive = TRY(call.args.boolean("recursive"));
  return answer_aside(call, [scope = resolved_scope(call.core), text, recursive]() -> AsideResult {
    const fs::path path = TRY(scoped(scope, text, false));
    std::error_code error;
    if (recursive) {
      if (fs::remove_all(path, error) == 0 && !error)
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    } else if (!fs::remove(path, error) && !error) {
      error = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (error) return std::unexpected(fmt::format("failed to remove {}: {}", shown(text), error.message()));
    return dump(nullptr);
  });
}

OpResult stat(OpCall& call) {
  const std::string text = TRY(call.args.path("path"));
  return answer_aside(call, [scope = resolved_scope(call.core), text]() -> AsideResult {
    const fs::path path = TRY(scoped(scope, text, false));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return std::unexpected(fmt::format("failed to stat {}: {}", shown(text), sys::errno_message()));
    const bool link = S_ISLNK(st.st_mode);
    if (link) ::stat(path.c_str(), &st);  // a dangling link keeps its own answers
    return dump(Json{{"isFile", S_ISREG(st.st_mode)},
                     {"isDirectory", S_ISDIR(st.st_mode)},
                     {"isSymlink", link},
                     {"size", std::uint64_t(st.st_size)},
                     {"mtime", std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000},
                     {"mode", st.st_mode}});
  });
}

// The bytes are taken from the page's array off the main thread too: up to 16 Mi numbers.
OpResult write(OpCall& call) {
  const auto file = TRY(find_resource<OpenFile>(call.core, call.window.config.label, TRY(call.args.rid())));
  return answer_aside(call, [file, held = call.held_args]() -> AsideResult {
    const std::string data = TRY(OpArgs(*held).bytes("data", MAX_READ_BYTES));
    TRY(write_all(file->fd.get(), data, "the file"));
    return dump(data.size());
  });
}

OpResult write_file(OpCall& call) {
  const std::string text = TRY(call.args.path("path"));
  const bool append = TRY(call.args.boolean("append"));
  const bool create = call.args.raw("create") == nullptr || TRY(call.args.boolean("create"));
  return answer_aside(
      call,
      [scope = resolved_scope(call.core), text, append, create, held = call.held_args]() -> AsideResult {
        const OpArgs args(*held);
        const std::string data = args.raw("text") ? TRY(args.text("text", MAX_DOCUMENT_BYTES))
                                                  : TRY(args.bytes("data", MAX_READ_BYTES));
        const fs::path path = TRY(scoped(scope, text));
        const int flags = O_WRONLY | (append ? O_APPEND : O_TRUNC) | (create ? O_CREAT : 0);
        const sys::UniqueFd fd = TRY(open_regular(path, flags, "write"));
        TRY(write_all(fd.get(), data, text));
        return dump(nullptr);
      });
}

constexpr Operation OPERATIONS[] = {
    {"fs|exists", exists},
    {"fs|mkdir", make_dir},
    {"fs|open", open_file},
    {"fs|read_dir", read_dir},
    {"fs|read_file", read_file},
    {"fs|read_text_file", read_text_file},
    {"fs|read_text_file_lines", read_text_file_lines},
    {"fs|read_text_file_lines_next", read_text_file_lines_next},
    {"fs|remove", remove},
    {"fs|stat", stat},
    {"fs|write", write, "data", MAX_READ_BYTES},
    {"fs|write_file", write_file, "data", MAX_READ_BYTES},
};

}  // namespace
}  // namespace fs_ops

std::expected<std::string, std::string> read_regular_file(const std::string& path, std::size_t max) {
  return fs_ops::read_all(std::filesystem::path(path), max);
}

std::span<const Operation> fs_operations() {
  return fs_ops::OPERATIONS;
}

}  // namespace shell::detail
