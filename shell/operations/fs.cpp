// File-system operations for pages, limited to the program's file scope. A path is judged by
// where it really leads: made absolute, its links followed and its "." and ".." folded; a path
// that does not exist yet is judged by its nearest existing folder. Files are opened without
// blocking (a FIFO never holds the main thread) and read only when they are regular files.
// Every step that may wait on a file system (resolving the path, opening, reading, writing,
// listing) runs as a step of the file-system guard (fs_guard.hpp), and the calls of one window
// that name the same path run in call order (path_order.hpp).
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
#include "shell/internal/fs_guard.hpp"
#include "shell/internal/path_order.hpp"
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

// The refusal of an operation that would wait on a file system that does not answer.
std::string silent(const char* verb, const std::string& shown_path) {
  return fmt::format("failed to {} {}: {}", verb, shown(shown_path), FILE_SYSTEM_SILENT);
}

// Runs `run`, one step that may wait on file system `device`, or refuses it as `verb` of
// `shown_path` would be.
template <typename F>
auto step(dev_t device, const char* verb, const std::string& shown_path, F&& run)
    -> std::expected<decltype(run()), std::string> {
  const auto entered = enter_file_system(device);
  if (!entered) return std::unexpected(silent(verb, shown_path));
  return run();
}

// The path the operation acts on, when the scope admits it. `follow_last`: a link as the last
// component is judged by its target (reading, writing); otherwise by itself (stat, remove).
// Runs off the main thread: following links and folding costs time that grows with the path,
// and looks the path up on its file system (`verb` names the operation when that one does not
// answer).
std::expected<fs::path, std::string> scoped(const std::vector<ScopeEntry>& scope, const std::string& text,
                                            const char* verb, bool follow_last = true) {
  const fs::path path(text);
  if (!path.is_absolute() || text.find('\0') != std::string::npos)
    return std::unexpected(fmt::format("forbidden path: {}", shown(text)));
  const fs::path folded = path.lexically_normal();
  const fs::path real = TRY(step(file_system_of(folded), verb, text, [&] {
    if (follow_last || !folded.has_filename() || folded == folded.root_path()) return really(folded);
    return really(folded.parent_path()) / folded.filename();
  }));
  for (const auto& entry : scope)
    if (within(real, entry)) return real;
  return std::unexpected(fmt::format("forbidden path: {}", shown(text)));
}

// Opens without blocking and without following a last link (the path is already resolved).
std::expected<sys::UniqueFd, std::string> open_regular(const fs::path& path, dev_t device, int flags,
                                                       const char* what) {
  return TRY(step(device, what, path.string(), [&]() -> std::expected<sys::UniqueFd, std::string> {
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
  }));
}

// Reads from `fd` into `buffer`, as one step on `device`: the bytes read (0 at the end).
std::expected<std::size_t, std::string> read_step(int fd, dev_t device, char* buffer, std::size_t size,
                                                  const std::string& shown_path) {
  return TRY(step(device, "read", shown_path, [&]() -> std::expected<std::size_t, std::string> {
    for (;;) {
      const ssize_t n = ::read(fd, buffer, size);
      if (n >= 0) return std::size_t(n);
      if (errno != EINTR)
        return std::unexpected(fmt::format("failed to read {}: {}", shown(shown_path), sys::errno_message()));
    }
  }));
}

// One read or write of a file moves at most this much, so that a slow file system that still
// answers is not taken for one that stopped.
constexpr std::size_t STEP_BYTES = 64u << 10;

// A whole regular file, at most `max` bytes; a file that grows while it is read is noticed.
std::expected<std::string, std::string> read_all(const fs::path& path, std::size_t max = MAX_READ_BYTES) {
  const std::string name = path.string();
  const dev_t device = file_system_of(path);
  const auto failed = [&](const std::string& why) {
    return std::unexpected(fmt::format("failed to read {}: {}", shown(name), why));
  };
  auto fd = TRY(step(device, "read", name, [&] { return plugins::open_small_file(name); }));
  if (!fd) return failed(fd.error().message);
  struct stat st {};
  if (const int error =
          TRY(step(device, "read", name, [&] { return ::fstat(fd->get(), &st) == 0 ? 0 : errno; })))
    return failed(sys::errno_message(error));
  if (!S_ISREG(st.st_mode)) return failed("it is not a regular file");
  const auto too_large = [&] { return failed(fmt::format("it is larger than {} bytes", max)); };
  if (std::size_t(st.st_size) > max) return too_large();
  std::string content(std::size_t(st.st_size) + 1, '\0');
  std::size_t filled = 0;
  while (filled <= max) {
    if (filled == content.size()) content.resize(std::min(max + 1, content.size() * 2));
    const std::size_t n = TRY(read_step(fd->get(), device, content.data() + filled,
                                        std::min(STEP_BYTES, content.size() - filled), name));
    if (n == 0) break;
    filled += n;
  }
  if (filled > max) return too_large();
  content.resize(filled);
  return content;
}

// Writes all of `data`, a step at a time; `what` names the file in a failure.
std::expected<void, std::string> write_all(int fd, dev_t device, std::string_view data,
                                           const std::string& what) {
  for (std::size_t done = 0; done < data.size();) {
    const auto part = data.substr(done, STEP_BYTES);
    TRY(step(device, "write", what, [&]() -> std::expected<void, std::string> {
      if (auto written = sys::write_all(fd, part); !written)
        return std::unexpected(
            fmt::format("failed to write {}: {}", what, sys::errno_message(written.error())));
      return {};
    }));
    done += part.size();
  }
  return {};
}

struct OpenFile {
  sys::UniqueFd fd;
  std::string path;  // as the page named it
  dev_t device;
};
struct LineReader {
  sys::UniqueFd fd;
  std::string path;  // as the page named it
  dev_t device;
  std::mutex mutex;  // one read at a time, should two calls run side by side
  std::string pending;
  bool at_end = false;
};

// Every operation that judges a path runs on the heavy-operations queue: the scope check
// follows links and folds the path, and reads, writes and folder listings take time that grows
// with what the page names. The window's calls naming one path run in call order, each waiting
// for its turn (a read sees an earlier write). The scope itself is resolved before, on the main
// thread, since it names the program's folders.
struct PathCall {
  std::vector<ScopeEntry> scope;
  std::string text;
  std::shared_ptr<PathTurn> turn;
};

std::expected<PathCall, std::string> path_call(OpCall& call) {
  std::string text = TRY(call.args.path("path"));
  auto turn = take_path_turn(call.window.config.label, text);
  return PathCall{resolved_scope(call.core), std::move(text), std::move(turn)};
}

// The call's path once its turn has come, or why not.
std::expected<fs::path, std::string> turn_path(const PathCall& c, const char* verb, bool follow_last = true) {
  if (!c.turn->wait()) return std::unexpected(silent(verb, c.text));
  return scoped(c.scope, c.text, verb, follow_last);
}

OpResult exists(OpCall& call) {
  return answer_aside(call, [c = TRY(path_call(call))]() -> AsideResult {
    const fs::path path = TRY(turn_path(c, "check"));
    return dump(TRY(step(file_system_of(path), "check", c.text, [&] {
      std::error_code error;
      return fs::exists(path, error);
    })));
  });
}

OpResult make_dir(OpCall& call) {
  const bool recursive = TRY(call.args.boolean("recursive"));
  return answer_aside(call, [c = TRY(path_call(call)), recursive]() -> AsideResult {
    const fs::path path = TRY(turn_path(c, "create folder"));
    const std::error_code error = TRY(step(file_system_of(path), "create folder", c.text, [&] {
      std::error_code error;
      if (recursive) {
        fs::create_directories(path, error);
      } else if (::mkdir(path.c_str(), 0777) != 0) {
        error = std::error_code(errno, std::generic_category());
      }
      return error;
    }));
    if (error)
      return std::unexpected(fmt::format("failed to create folder {}: {}", shown(c.text), error.message()));
    return dump(nullptr);
  });
}

OpResult open_file(OpCall& call) {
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
      call, [c = TRY(path_call(call)), flags]() -> std::expected<std::shared_ptr<OpenFile>, std::string> {
        const fs::path path = TRY(turn_path(c, "open"));
        const dev_t device = file_system_of(path);
        return std::make_shared<OpenFile>(
            OpenFile{TRY(open_regular(path, device, flags, "open")), c.text, device});
      });
}

OpResult read_dir(OpCall& call) {
  return answer_aside(call, [c = TRY(path_call(call))]() -> AsideResult {
    const fs::path path = TRY(turn_path(c, "read folder"));
    const dev_t device = file_system_of(path);
    std::error_code error;
    fs::directory_iterator it =
        TRY(step(device, "read folder", c.text, [&] { return fs::directory_iterator(path, error); }));
    if (error)
      return std::unexpected(fmt::format("failed to read folder {}: {}", shown(c.text), error.message()));
    Json entries = Json::array();
    // Each entry (its type may be looked up) and each move to the next is a step of its own.
    while (it != fs::directory_iterator()) {
      TRY(step(device, "read folder", c.text, [&] {
        std::error_code ignored;
        entries.push_back({{"name", it->path().filename().string()},
                           {"isDirectory", it->is_directory(ignored)},
                           {"isFile", it->is_regular_file(ignored)},
                           {"isSymlink", it->is_symlink(ignored)}});
        it.increment(error);
        return true;
      }));
      if (error)
        return std::unexpected(fmt::format("failed to read folder {}: {}", shown(c.text), error.message()));
    }
    return dump(entries);
  });
}

OpResult read_file(OpCall& call) {
  return answer_aside(call, [c = TRY(path_call(call))]() -> AsideResult {
    return bytes_text(TRY(read_all(TRY(turn_path(c, "read")))));
  });
}

OpResult read_text_file(OpCall& call) {
  return answer_aside(call, [c = TRY(path_call(call))]() -> AsideResult {
    std::string content = TRY(read_all(TRY(turn_path(c, "read"))));
    if (!g_utf8_validate(content.data(), gssize(content.size()), nullptr))
      return std::unexpected(fmt::format("{} is not UTF-8 text", shown(c.text)));
    return dump(std::move(content));
  });
}

OpResult read_text_file_lines(OpCall& call) {
  return add_resource_aside<LineReader>(
      call, [c = TRY(path_call(call))]() -> std::expected<std::shared_ptr<LineReader>, std::string> {
        const fs::path path = TRY(turn_path(c, "open"));
        const dev_t device = file_system_of(path);
        auto reader = std::make_shared<LineReader>();
        reader->fd = TRY(open_regular(path, device, O_RDONLY, "open"));
        reader->path = c.text;
        reader->device = device;
        return reader;
      });
}

// The next line without its line break; [null, true] at the end. Read off the main thread: the
// file's file system may stop answering.
OpResult read_text_file_lines_next(OpCall& call) {
  const auto reader =
      TRY(find_resource<LineReader>(call.core, call.window.config.label, TRY(call.args.rid())));
  return answer_aside(call, [reader]() -> AsideResult {
    std::lock_guard lock(reader->mutex);
    for (;;) {
      if (const auto nl = reader->pending.find('\n'); nl != std::string::npos || reader->at_end) {
        if (nl == std::string::npos && reader->pending.empty()) return dump(Json::array({nullptr, true}));
        std::string line = reader->pending.substr(0, nl);
        reader->pending.erase(0, nl == std::string::npos ? std::string::npos : nl + 1);
        if (line.ends_with('\r')) line.pop_back();
        if (!g_utf8_validate(line.data(), gssize(line.size()), nullptr))
          return std::unexpected(std::string("the line is not UTF-8 text"));
        return dump(Json::array({line, false}));
      }
      if (reader->pending.size() > MAX_LINE_BYTES)
        return std::unexpected(fmt::format("a line is longer than {} bytes", MAX_LINE_BYTES));
      char buffer[65536];
      const std::size_t n =
          TRY(read_step(reader->fd.get(), reader->device, buffer, sizeof buffer, reader->path));
      if (n == 0) reader->at_end = true;
      reader->pending.append(buffer, n);
    }
  });
}

OpResult remove(OpCall& call) {
  const bool recursive = TRY(call.args.boolean("recursive"));
  return answer_aside(call, [c = TRY(path_call(call)), recursive]() -> AsideResult {
    const fs::path path = TRY(turn_path(c, "remove", false));
    const std::error_code error = TRY(step(file_system_of(path), "remove", c.text, [&] {
      std::error_code error;
      if (recursive) {
        if (fs::remove_all(path, error) == 0 && !error)
          error = std::make_error_code(std::errc::no_such_file_or_directory);
      } else if (!fs::remove(path, error) && !error) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
      }
      return error;
    }));
    if (error) return std::unexpected(fmt::format("failed to remove {}: {}", shown(c.text), error.message()));
    return dump(nullptr);
  });
}

OpResult stat(OpCall& call) {
  return answer_aside(call, [c = TRY(path_call(call))]() -> AsideResult {
    const fs::path path = TRY(turn_path(c, "stat", false));
    struct stat st {};
    bool link = false;
    const int error = TRY(step(file_system_of(path), "stat", c.text, [&] {
      if (::lstat(path.c_str(), &st) != 0) return errno;
      link = S_ISLNK(st.st_mode);
      if (link) ::stat(path.c_str(), &st);  // a dangling link keeps its own answers
      return 0;
    }));
    if (error != 0)
      return std::unexpected(fmt::format("failed to stat {}: {}", shown(c.text), sys::errno_message(error)));
    return dump(Json{{"isFile", S_ISREG(st.st_mode)},
                     {"isDirectory", S_ISDIR(st.st_mode)},
                     {"isSymlink", link},
                     {"size", std::uint64_t(st.st_size)},
                     {"mtime", std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000},
                     {"mode", st.st_mode}});
  });
}

// The bytes are taken from the page's array off the main thread too: up to 16 Mi numbers. A
// write through an open file takes its turn on the path the file was opened with.
OpResult write(OpCall& call) {
  const auto file = TRY(find_resource<OpenFile>(call.core, call.window.config.label, TRY(call.args.rid())));
  return answer_aside(call,
                      [file, held = call.held_args,
                       turn = take_path_turn(call.window.config.label, file->path)]() -> AsideResult {
                        const std::string data = TRY(OpArgs(*held).bytes("data", MAX_READ_BYTES));
                        if (!turn->wait()) return std::unexpected(silent("write", file->path));
                        TRY(write_all(file->fd.get(), file->device, data, file->path));
                        return dump(data.size());
                      });
}

OpResult write_file(OpCall& call) {
  const bool append = TRY(call.args.boolean("append"));
  const bool create = call.args.raw("create") == nullptr || TRY(call.args.boolean("create"));
  return answer_aside(call,
                      [c = TRY(path_call(call)), append, create, held = call.held_args]() -> AsideResult {
                        const OpArgs args(*held);
                        const std::string data = args.raw("text") ? TRY(args.text("text", MAX_DOCUMENT_BYTES))
                                                                  : TRY(args.bytes("data", MAX_READ_BYTES));
                        const fs::path path = TRY(turn_path(c, "write"));
                        const dev_t device = file_system_of(path);
                        const int flags = O_WRONLY | (append ? O_APPEND : O_TRUNC) | (create ? O_CREAT : 0);
                        const sys::UniqueFd fd = TRY(open_regular(path, device, flags, "write"));
                        TRY(write_all(fd.get(), device, data, c.text));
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
