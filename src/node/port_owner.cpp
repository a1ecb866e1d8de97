#include "node/port_owner.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/errno_message.hpp"
#include "node/listening_sockets.hpp"
#include "node/process_tree.hpp"
#include "base/text.hpp"

namespace node {
namespace fs = std::filesystem;

namespace {

// TCP state 10 (listen) as the table prints it. It is compared as text, so the two digits and the
// upper case matter.
constexpr std::string_view LISTEN_STATE = "0A";

// A file of /proc read whole; none when it cannot be opened (a process that just ended).
std::optional<std::string> read_proc_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The whole text must be hex digits: an empty string, a trailing character or a value over 32 bits
// gives none. "1F90" gives 8080.
std::optional<std::uint32_t> parse_hex32(std::string_view s) {
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// The kernel prints an address as 32-bit words in the machine's byte order: copying each word
// back in that order gives the address's bytes in network order.
std::optional<std::vector<unsigned char>> parse_address(std::string_view hex) {
  // 8 digits are an IPv4 address, 32 an IPv6 one.
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::vector<unsigned char> bytes;
  for (std::size_t at = 0; at < hex.size(); at += 8) {
    auto word = parse_hex32(hex.substr(at, 8));
    if (!word) return std::nullopt;
    std::array<unsigned char, 4> piece{};
    std::memcpy(piece.data(), &*word, 4);
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  }
  return bytes;
}

// How a listener bound to an address relates to 127.0.0.1: bound to it, covering it (a
// wildcard), or neither. `v6_only` matters for "::" only.
enum class Reach { none, loopback, wildcard };

Reach reach_of(const std::vector<unsigned char>& a, bool v6_only) {
  static const std::vector<unsigned char> LOOPBACK{127, 0, 0, 1}, ANY4{0, 0, 0, 0};
  static const std::vector<unsigned char> ANY6(16, 0);
  static const std::vector<unsigned char> MAPPED_LOOPBACK{0, 0, 0,    0,    0,   0, 0, 0,
                                                          0, 0, 0xff, 0xff, 127, 0, 0, 1};
  static const std::vector<unsigned char> MAPPED_ANY{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  if (a == LOOPBACK) return Reach::loopback;
  if (a == ANY4) return Reach::wildcard;
  // Must come before the mapped and "::" comparisons: an IPv6-only socket takes no IPv4
  // connection, whatever its address.
  if (a.size() == 16 && v6_only) return Reach::none;
  if (a == MAPPED_LOOPBACK) return Reach::loopback;
  if (a == ANY6 || a == MAPPED_ANY) return Reach::wildcard;
  return Reach::none;
}

// Runs of blanks count as one separator, so no field is empty. The results are views into `line`,
// whose text must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

bool is_pid_name(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// Field `index` (counted from 0 after the command's ")": 1 the parent, 2 the process group) of
// a process's stat line, as a pid.
std::optional<pid_t> stat_pid_field(const fs::path& proc_dir, std::size_t index) {
  auto stat = read_proc_file(proc_dir / "stat");
  if (!stat) return std::nullopt;
  // The command name may itself hold spaces and parentheses, so only the last ")" ends it. For "42
  // (a) b) S 1 42" the fields after it are "S", "1", "42": state, parent 1, group 42.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto rest = fields(std::string_view(*stat).substr(close + 1));
  if (rest.size() <= index) return std::nullopt;
  auto value = text::parse_unsigned<std::uint32_t>(rest[index]);
  if (!value) return std::nullopt;
  return static_cast<pid_t>(*value);
}

// The process group of a process.
std::optional<pid_t> process_group_of(const fs::path& proc_dir) {
  return stat_pid_field(proc_dir, 2);
}

// Socket inodes among a process's open descriptors; what it does not let us read is skipped.
void collect_socket_inodes(const fs::path& proc_dir, std::set<std::uint64_t>& into) {
  std::error_code ec;
  fs::directory_iterator it(proc_dir / "fd", ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code link_ec;
    auto target = fs::read_symlink(it->path(), link_ec).native();
    if (link_ec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    // The prefix takes 8 characters and the bracket 1: "socket:[12345]" has 14, so 14 - 9 = 5
    // digits are read from position 8. The two checks above guarantee at least 9 characters, so
    // the subtraction cannot wrap.
    auto inode = text::parse_unsigned<std::uint64_t>(std::string_view(target).substr(8, target.size() - 9));
    if (inode) into.insert(*inode);
  }
}

// The process that `pid`'s stat line names as its parent.
std::optional<pid_t> parent_of(pid_t pid) {
  return stat_pid_field(fs::path("/proc") / std::to_string(pid), 1);
}

// The value of the entry `name` in a process's environment block (entries separated by NUL bytes).
std::optional<std::string> environment_entry(std::string_view block, std::string_view name) {
  std::size_t at = 0;
  while (at < block.size()) {
    auto end = block.find('\0', at);
    if (end == std::string_view::npos) end = block.size();
    auto entry = block.substr(at, end - at);
    // The size test keeps the index in range, and the "=" test stops "HOME" from matching
    // "HOMEPAGE=x". An entry "HOME=" gives an empty string, not none.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
    at = end + 1;
  }
  return std::nullopt;
}

// None stands both for a process without the mark and for one whose environment cannot be read.
std::optional<std::string> tree_mark_of(pid_t pid) {
  auto block = read_proc_file(fs::path("/proc") / std::to_string(pid) / "environ");
  if (!block) return std::nullopt;
  return environment_entry(*block, SERVER_TREE_MARK_NAME);
}

std::optional<std::string> user_name(std::uint32_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::array<char, 4096> buffer{};
  // An unknown uid is reported as success with a null result, so both are tested. The name points
  // into `buffer` and has to be copied before returning.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
    return std::nullopt;
  return std::string(found->pw_name);
}

}  // namespace

// Reads text in the form of /proc/net/tcp or tcp6. Lines that do not parse are skipped, not
// reported; the heading goes the same way, as its fourth field is not the listen state.
std::vector<PortListener> parse_loopback_listeners(std::string_view table, std::uint16_t port) {
  std::vector<PortListener> found;
  for (auto line : text::lines(table)) {
    auto f = fields(line);
    // sl, local address, remote address, state, queues, timer, retransmits, uid, timeout, inode
    if (f.size() < 10 || f[3] != LISTEN_STATE) continue;
    auto colon = f[1].find(':');
    if (colon == std::string_view::npos) continue;
    auto local_port = parse_hex32(f[1].substr(colon + 1));
    auto address = parse_address(f[1].substr(0, colon));
    auto uid = text::parse_unsigned<std::uint32_t>(f[7]);
    auto inode = text::parse_unsigned<std::uint64_t>(f[9]);
    if (!local_port || *local_port != port || !address || !uid || !inode) continue;
    // The table cannot tell an IPv6-only "::": it counts.
    const Reach reach = reach_of(*address, false);
    if (reach == Reach::none) continue;
    found.push_back({*inode, *uid, reach == Reach::loopback});
  }
  return found;
}

// Gathers the sockets of every readable process in the group, so a listener held by a child of the
// group's leader is found too. If /proc cannot be listed the set is empty, and callers then see
// each listener as foreign.
std::set<std::uint64_t> group_socket_inodes(pid_t pgid) {
  std::set<std::uint64_t> inodes;
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return inodes;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_pid_name(it->path().filename().string())) continue;
    // A process that ended meanwhile has no group; an empty optional never equals `pgid`, so it is
    // passed over.
    if (process_group_of(it->path()) == pgid) collect_socket_inodes(it->path(), inodes);
  }
  return inodes;
}

// An empty set means no sockets or no permission to look; the caller cannot tell which.
std::set<std::uint64_t> process_socket_inodes(pid_t pid) {
  std::set<std::uint64_t> inodes;
  collect_socket_inodes(fs::path("/proc") / std::to_string(pid), inodes);
  return inodes;
}

// Both the real and the effective uid must match. A set-uid root program started by uid 1000 shows
// "1000 0 0 0" and is refused for 1000 as well as for 0. An unreadable status file also gives
// false.
bool process_runs_as(pid_t pid, std::uint32_t uid) {
  auto status = read_proc_file(fs::path("/proc") / std::to_string(pid) / "status");
  if (!status) return false;
  for (auto line : text::lines(*status)) {
    if (!line.starts_with("Uid:")) continue;
    auto f = fields(line.substr(4));
    // real, effective, saved, file system
    return f.size() >= 2 && text::parse_unsigned<std::uint32_t>(f[0]) == uid &&
           text::parse_unsigned<std::uint32_t>(f[1]) == uid;
  }
  return false;
}

// A successful answer from the diagnostics is final, even an empty one. The tables are read only
// when it fails, and its error text is dropped; an error is returned only if a table cannot be
// read either.
std::expected<std::vector<PortListener>, std::string> loopback_listeners(std::uint16_t port) {
  std::vector<PortListener> holding;
  if (auto sockets = listening_sockets(port)) {
    for (const auto& socket : *sockets) {
      std::vector<unsigned char> address(socket.address.begin(),
                                         socket.address.begin() + (socket.family == AF_INET ? 4 : 16));
      // Where the kernel did not say, an IPv6 "::" counts, as in the tables.
      const Reach reach = reach_of(address, socket.v6_only.value_or(false));
      if (reach != Reach::none) holding.push_back({socket.inode, socket.uid, reach == Reach::loopback});
    }
    return holding;
  }
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = read_proc_file(table);
    if (!text) {
      // A kernel without IPv6 has no tcp6 table, and no IPv6 listener either.
      if (std::string_view(table).ends_with("6") && !fs::exists(table)) continue;
      return std::unexpected(fmt::format("cannot read {}: {}", table, sys::errno_message()));
    }
    auto listeners = parse_loopback_listeners(*text, port);
    holding.insert(holding.end(), listeners.begin(), listeners.end());
  }
  return holding;
}

std::vector<PortListener> answering_listeners(const std::vector<PortListener>& holding) {
  const bool any_bound =
      std::any_of(holding.begin(), holding.end(), [](const PortListener& l) { return l.bound_to_loopback; });
  std::vector<PortListener> answering;
  for (const auto& listener : holding)
    if (listener.bound_to_loopback == any_bound) answering.push_back(listener);
  return answering;
}

std::expected<PortListeners, std::string> port_listeners(std::uint16_t port, pid_t pgid) {
  auto all = loopback_listeners(port);
  if (!all) return std::unexpected(all.error());
  PortListeners split;
  // With nothing to split, the walk through /proc is spared.
  if (all->empty()) return split;
  auto ours = group_socket_inodes(pgid);
  for (const auto& listener : *all)
    (ours.contains(listener.inode) ? split.ours : split.foreign).push_back(listener);
  return split;
}

// The uid and user come from the listener itself, so they are filled in even when no process is
// found, as happens when another user's descriptors cannot be read. A socket inherited over a fork
// has several holders; the first one met in /proc is reported.
PortHolder find_port_holder(const PortListener& listener) {
  PortHolder holder;
  holder.uid = listener.uid;
  holder.user = user_name(listener.uid);
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return holder;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (!is_pid_name(name)) continue;
    std::set<std::uint64_t> inodes;
    collect_socket_inodes(it->path(), inodes);
    if (!inodes.contains(listener.inode)) continue;
    holder.pid = static_cast<pid_t>(std::stol(name));
    if (auto comm = read_proc_file(it->path() / "comm")) {
      auto trimmed = std::string(text::trim(text::lossy_utf8(*comm)));
      if (!trimmed.empty()) holder.command = trimmed;
    }
    break;
  }
  return holder;
}

// Climbs from `pid` through its parents to the launcher whose pid starts the mark. With the mark
// "4000-x", process 4100, its parent 4050 and that one's parent 4000, the first step checks the
// mark of 4050 and the second reaches 4000, so instance 4000 is returned. None means that no other
// running instance could be shown to own the process, which includes anything unreadable on the
// way.
std::optional<InstanceServer> other_instance_server(pid_t pid) {
  // A tree deeper than this is not a server's.
  constexpr int MAX_DEPTH = 64;
  const auto own = static_cast<std::uint32_t>(::geteuid());
  if (!process_runs_as(pid, own)) return std::nullopt;
  auto block = read_proc_file(fs::path("/proc") / std::to_string(pid) / "environ");
  if (!block) return std::nullopt;
  auto mark = environment_entry(*block, SERVER_TREE_MARK_NAME);
  if (!mark) return std::nullopt;
  // Without a "-" the find gives npos and the whole mark is taken as the pid.
  auto launcher = text::parse_unsigned<std::uint32_t>(std::string_view(*mark).substr(0, mark->find('-')));
  if (!launcher || *launcher <= 1 || *launcher > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  const auto instance = static_cast<pid_t>(*launcher);
  // A server that this very process launched is not another instance's.
  if (instance == ::getpid()) return std::nullopt;
  pid_t at = pid;
  for (int depth = 0; depth < MAX_DEPTH; ++depth) {
    auto parent = parent_of(at);
    // Reaching pid 1 without meeting the launcher means the tree has lost it, so the server counts
    // as left over.
    if (!parent || *parent <= 1) return std::nullopt;
    if (*parent == instance) {
      if (!process_runs_as(instance, own)) return std::nullopt;
      return InstanceServer{pid, instance, environment_entry(*block, "HOME").value_or("")};
    }
    // Only through the server's own tree: a process without its mark (a subreaper that took in
    // what a program that is gone left) does not lead to its launcher.
    if (tree_mark_of(*parent) != mark) return std::nullopt;
    at = *parent;
  }
  return std::nullopt;
}

// Looks at hidden wildcard listeners too, not just the answering ones, and returns the first
// match. None also covers listeners that could not be read.
std::optional<InstanceServer> other_instance_on_port(std::uint16_t port) {
  auto holding = loopback_listeners(port);
  if (!holding) return std::nullopt;
  for (const auto& listener : *holding) {
    auto holder = find_port_holder(listener);
    if (!holder.pid) continue;
    if (auto server = other_instance_server(*holder.pid)) return server;
  }
  return std::nullopt;
}

std::string other_instance_text(std::uint16_t port, const InstanceServer& server) {
  return fmt::format(
      "{}is held by the local web server of another running instance of this app: process {} with the home folder \"{}\" (its server is process {}). The app will not stop it; quit that instance, or use it, then retry.",
      port_failure_prefix(port), server.instance, server.home, server.process);
}

// The trailing space belongs to the prefix: the callers go on directly with "is held by" or
// "answered".
std::string port_failure_prefix(std::uint16_t port) {
  return fmt::format("Port {} on 127.0.0.1 ", port);
}

// Says as much as the holder's fields allow: "process 812 ("web") of user www (uid 33)" when all
// are known, only the owner when the pid is missing, and a general phrase when both are.
std::string port_held_text(std::uint16_t port, const PortHolder& holder) {
  std::string owner;
  if (holder.uid) {
    owner = holder.user ? fmt::format("user {} (uid {})", *holder.user, *holder.uid)
                        : fmt::format("uid {}", *holder.uid);
  }
  std::string who;
  if (holder.pid) {
    who = fmt::format("process {}", *holder.pid);
    if (holder.command) who += fmt::format(" (\"{}\")", *holder.command);
    if (!owner.empty()) who += " of " + owner;
  } else if (!owner.empty()) {
    who = fmt::format("a process of {} that this app cannot inspect", owner);
  } else {
    who = "a process this app cannot identify";
  }
  return fmt::format(
      "{}is held by another program, not by the Node.js server this app started: {}. The app will not use it; close that program or free the port, then retry.",
      port_failure_prefix(port), who);
}

std::string port_unchecked_text(std::uint16_t port, std::string_view error) {
  return fmt::format(
      "{}answered, but the app could not check which program listens there ({}), so it will not use it.",
      port_failure_prefix(port), error);
}

namespace {

// The first of the answering listeners that group `pgid` does not hold; none when it holds them
// all.
std::optional<PortListener> foreign_answering_listener(const std::vector<PortListener>& answering,
                                                       pid_t pgid) {
  // None is returned here as well, so a caller that must tell "no listener" from "all ours" has to
  // test for emptiness first, as check_port_is_ours does.
  if (answering.empty()) return std::nullopt;
  auto ours = group_socket_inodes(pgid);
  for (const auto& listener : answering)
    if (!ours.contains(listener.inode)) return listener;
  return std::nullopt;
}

// The failure text for a foreign listener: another instance's server, or another program.
std::string foreign_listener_text(std::uint16_t port, const PortListener& listener) {
  auto holder = find_port_holder(listener);
  if (holder.pid)
    if (auto server = other_instance_server(*holder.pid)) return other_instance_text(port, *server);
  return port_held_text(port, holder);
}

}  // namespace

std::optional<std::string> check_port_is_ours(std::uint16_t port, pid_t pgid) {
  auto holding = loopback_listeners(port);
  if (!holding) return port_unchecked_text(port, holding.error());
  auto answering = answering_listeners(*holding);
  // An answer with no listener left behind it came from nobody we can vouch for.
  if (answering.empty()) return port_held_text(port, PortHolder{});
  auto foreign = foreign_answering_listener(answering, pgid);
  if (!foreign) return std::nullopt;
  return foreign_listener_text(port, *foreign);
}

// Unlike check_port_is_ours, this gives none when the listeners cannot be read or there are none,
// so none is no proof that the group holds the port. A text is returned only for a foreign
// listener actually found.
std::optional<std::string> foreign_holder_text(std::uint16_t port, pid_t pgid) {
  auto holding = loopback_listeners(port);
  if (!holding) return std::nullopt;
  auto foreign = foreign_answering_listener(answering_listeners(*holding), pgid);
  if (!foreign) return std::nullopt;
  return foreign_listener_text(port, *foreign);
}

}  // namespace node
