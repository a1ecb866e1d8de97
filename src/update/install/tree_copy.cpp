/*
 * Rebuilds a folder's contents below another descriptor by recursion, choosing the copy step from
 * each entry's own type. The depth handed down starts at 0 for the top; it both bounds the
 * recursion and tells the link check how many ".." a target may begin with. The path handed down
 * beside it only words the errors, since entries are reached by descriptor and name.
 */
#include "base/errno_message.hpp"
#include "update/install/tree_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/folder_tree.hpp"
#include "common/try.hpp"
#include "common/unique_fd.hpp"
#include "common/write_all.hpp"

namespace update {

namespace {

// Deeper trees than this are not install trees (and would exhaust descriptors).
constexpr int DEPTH_LIMIT = 64;

}  // namespace

// The limit is tested after each chunk is written, so `to` may already hold more than `limit`
// bytes when this fails; exactly `limit` bytes pass.
std::expected<void, std::string> copy_file_contents(int from, int to, std::uint64_t limit) {
  std::uint64_t copied = 0;
  auto too_large = [&] { return copied > limit; };
  for (;;) {
    // Null offsets make the call advance both files' own positions, which lets the buffered loop
    // below carry on without repeating or skipping bytes. `copied` carries over too, so the limit
    // spans both loops.
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t(1) << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
    if (n < 0) return std::unexpected(sys::errno_message());
    if (n == 0) return {};
    copied += static_cast<std::uint64_t>(n);
    if (too_large()) return std::unexpected(std::string("too large"));
  }
  // Where the kernel cannot copy between these two files: through a buffer, from where it stopped.
  std::vector<char> buffer(std::size_t(1) << 20);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sys::errno_message());
    if (n == 0) return {};
    if (auto written = sys::write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !written)
      return std::unexpected(std::string(std::strerror(written.error())));
    copied += static_cast<std::uint64_t>(n);
    if (too_large()) return std::unexpected(std::string("too large"));
  }
}

namespace {

// The new file stays 0600 while it is filled and gets its real mode last, through fchmod, which
// the umask does not affect. O_EXCL makes a name already present in `to` an error instead of an
// overwrite.
std::expected<void, std::string> copy_file_at(int from, int to, const std::string& name, mode_t mode) {
  // The entry may have changed since the caller looked at it: O_NONBLOCK keeps the open from
  // hanging on a FIFO, and the type is checked again on the descriptor.
  sys::UniqueFd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return std::unexpected(sys::errno_message());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(sys::errno_message());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("changed while being copied"));
  sys::UniqueFd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(sys::errno_message());
  TRY(copy_file_contents(in.get(), out.get()));
  if (::fchmod(out.get(), mode) != 0) return std::unexpected(sys::errno_message());
  return {};
}

std::expected<std::string, std::string> read_link_at(int dir, const std::string& name) {
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
  if (n < 0) return std::unexpected(sys::errno_message());
  // readlinkat cuts a long target without saying so, so a completely filled buffer is taken as too
  // long.
  if (static_cast<std::size_t>(n) >= target.size())
    return std::unexpected(std::string("link target too long"));
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// `relative` names the folder being copied, for the texts.
std::expected<void, std::string> copy_folder(int from, int to, const TreeCopyRules& rules,
                                             const std::string& relative, int depth) {
  // Depth 64 is still copied and 65 is refused. Each level keeps its source and target descriptors
  // open while the levels below it run.
  if (depth > DEPTH_LIMIT)
    return std::unexpected(fmt::format("Refused {}: folders nested too deep", relative));
  auto names = folder_tree::names_at(from);
  if (!names) return std::unexpected(fmt::format("Failed to read {}: {}", relative, names.error()));
  for (const auto& name : *names) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    auto failed = [&](std::string_view why) {
      return std::unexpected(fmt::format("Failed to copy {}: {}", path, why));
    };
    auto refused = [&](std::string_view why) {
      return std::unexpected(fmt::format("Refused {}: {}", path, why));
    };
    struct stat st {};
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(sys::errno_message());
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0 && !S_ISLNK(st.st_mode))
      return refused("setuid or setgid bit");
    // What is installed is writable by its owner alone, whatever the image says.
    const mode_t mode = st.st_mode & 0755;
    if (S_ISREG(st.st_mode)) {
      if (auto copied = copy_file_at(from, to, name, mode); !copied) return failed(copied.error());
    } else if (S_ISDIR(st.st_mode)) {
      // Owner access is needed to create entries inside, whatever mode the source folder has.
      if (::mkdirat(to, name.c_str(), 0700) != 0) return failed(sys::errno_message());
      auto source = folder_tree::open_at(from, name);
      if (!source) return failed(sys::errno_message(source.error()));
      auto target = folder_tree::open_at(to, name);
      if (!target) return failed(sys::errno_message(target.error()));
      TRY(copy_folder(source->get(), target->get(), rules, path, depth + 1));
      // The folder's own permissions last: a read-only folder is filled first.
      if (::fchmod(target->get(), mode) != 0) return failed(sys::errno_message());
    } else if (S_ISLNK(st.st_mode)) {
      auto target = read_link_at(from, name);
      if (!target) return failed(target.error());
      // `depth` is that of the folder holding the link, which is where a relative target starts
      // from.
      if (rules.links_stay_inside && !link_stays_inside(*target, depth))
        return refused(fmt::format("a link leading out of the tree ({})", *target));
      if (::symlinkat(target->c_str(), to, name.c_str()) != 0) return failed(sys::errno_message());
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      return refused("a device");
    } else if (S_ISFIFO(st.st_mode)) {
      return refused("a FIFO");
    } else if (S_ISSOCK(st.st_mode)) {
      return refused("a socket");
    } else {
      return refused("not a file, folder or link");
    }
  }
  return {};
}

}  // namespace

// At depth 1, "../lib/x" climbs once and passes, while "../../x" climbs twice and fails.
// "lib/../x" fails at any depth because its ".." follows a name. Only the text is examined, so the
// target need not exist.
bool link_stays_inside(const std::string& target, int depth) {
  if (target.empty() || target.front() == '/') return false;
  int ups = 0;
  bool named = false;
  std::size_t start = 0;
  // `start` may equal the size after a trailing slash; that gives one last empty part, which is
  // skipped like "." and doubled slashes.
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    if (slash == std::string::npos) slash = target.size();
    const std::string_view part(target.data() + start, slash - start);
    if (part == "..") {
      // Climbing after a name could climb out of a folder that is itself a link.
      if (named) return false;
      ++ups;
    } else if (!part.empty() && part != ".") {
      named = true;
    }
    start = slash + 1;
  }
  return ups <= depth;
}

std::expected<void, std::string> copy_tree_at(int from, int to, const TreeCopyRules& rules) {
  return copy_folder(from, to, rules, "", 0);
}

}  // namespace update
