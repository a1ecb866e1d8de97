#include "node/port_owner.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "node/answering_socket.hpp"
#include "base/text.hpp"

namespace node {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view LISTEN_STATE = "0A";

// A file of /proc read whole; none when it cannot be opened (a process that just ended).
std::optional<std::string> read_proc_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::uint32_t> parse_hex32(std::string_view s) {
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// The kernel prints an address as 32-bit words in the machine's byte order: copying each word
// back in that order gives the address's bytes in network order.
std::optional<std::vector<unsigned char>> parse_address(std::string_view hex) {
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

// Whether a listener bound to this address takes a connection made to 127.0.0.1.
bool reaches_loopback(const std::vector<unsigned char>& a) {
  static const std::vector<unsigned char> LOOPBACK{127, 0, 0, 1}, ANY4{0, 0, 0, 0};
  static const std::vector<unsigned char> ANY6(16, 0);
  static const std::vector<unsigned char> MAPPED_LOOPBACK{0, 0, 0,    0,    0,   0, 0, 0,
                                                          0, 0, 0xff, 0xff, 127, 0, 0, 1};
  return a == LOOPBACK || a == ANY4 || a == ANY6 || a == MAPPED_LOOPBACK;
}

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

// The process group of a process, from field 5 of its stat line (after the command's ")").
std::optional<pid_t> process_group_of(const fs::path& proc_dir) {
  auto stat = read_proc_file(proc_dir / "stat");
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto rest = fields(std::string_view(*stat).substr(close + 1));
  if (rest.size() < 3) return std::nullopt;
  auto pgrp = text::parse_unsigned<std::uint32_t>(rest[2]);
  if (!pgrp) return std::nullopt;
  return static_cast<pid_t>(*pgrp);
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
    auto inode = text::parse_unsigned<std::uint64_t>(std::string_view(target).substr(8, target.size() - 9));
    if (inode) into.insert(*inode);
  }
}

std::optional<std::string> user_name(std::uint32_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::array<char, 4096> buffer{};
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
    return std::nullopt;
  return std::string(found->pw_name);
}

}  // namespace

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
    if (!reaches_loopback(*address)) continue;
    found.push_back({*inode, *uid});
  }
  return found;
}

std::set<std::uint64_t> group_socket_inodes(pid_t pgid) {
  std::set<std::uint64_t> inodes;
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return inodes;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_pid_name(it->path().filename().string())) continue;
    if (process_group_of(it->path()) == pgid) collect_socket_inodes(it->path(), inodes);
  }
  return inodes;
}

std::expected<PortListeners, std::string> port_listeners(std::uint16_t port, pid_t pgid) {
  std::vector<PortListener> all;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = read_proc_file(table);
    if (!text) {
      // A kernel without IPv6 has no tcp6 table, and no IPv6 listener either.
      if (std::string_view(table).ends_with("6") && !fs::exists(table)) continue;
      return std::unexpected(fmt::format("cannot read {}: {}", table, std::strerror(errno)));
    }
    auto listeners = parse_loopback_listeners(*text, port);
    all.insert(all.end(), listeners.begin(), listeners.end());
  }
  PortListeners split;
  if (all.empty()) return split;
  auto ours = group_socket_inodes(pgid);
  for (const auto& listener : all)
    (ours.contains(listener.inode) ? split.ours : split.foreign).push_back(listener);
  return split;
}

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

std::string port_failure_prefix(std::uint16_t port) {
  return fmt::format("Port {} on 127.0.0.1 ", port);
}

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
      "{}is held by another program, not by the Node.js server this app started: {}. The app will not use "
      "it; "
      "close that program or free the port, then retry.",
      port_failure_prefix(port), who);
}

std::string port_unchecked_text(std::uint16_t port, std::string_view error) {
  return fmt::format(
      "{}answered, but the app could not check which program listens there ({}), so it will not use it.",
      port_failure_prefix(port), error);
}

namespace {

// How long a listener gets to accept the connection that asks who it is.
constexpr auto ACCEPT_WAIT = std::chrono::seconds(3);

PortHolder holder_of(const AnsweringSocket& socket) {
  PortHolder holder;
  if (socket.inode != 0) holder = find_port_holder({socket.inode, socket.uid.value_or(0)});
  holder.uid = socket.uid;
  holder.user = socket.uid ? user_name(*socket.uid) : std::nullopt;
  return holder;
}

// The table-based judgement, where the kernel's socket diagnostics cannot be asked: every
// listener that could take a connection to 127.0.0.1 must be ours.
std::optional<std::string> check_listeners_are_ours(std::uint16_t port, pid_t pgid) {
  auto listeners = port_listeners(port, pgid);
  if (!listeners) return port_unchecked_text(port, listeners.error());
  if (!listeners->foreign.empty()) return port_held_text(port, find_port_holder(listeners->foreign.front()));
  if (listeners->ours.empty()) return port_held_text(port, PortHolder{});
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_port_is_ours(std::uint16_t port, pid_t pgid) {
  auto answering = answering_socket(port, ACCEPT_WAIT);
  if (!answering) return check_listeners_are_ours(port, pgid);
  // An answer with no listener left behind it came from nobody we can vouch for.
  if (!*answering) return port_held_text(port, PortHolder{});
  const auto& socket = **answering;
  if (socket.inode != 0 && group_socket_inodes(pgid).contains(socket.inode)) return std::nullopt;
  return port_held_text(port, holder_of(socket));
}

std::optional<std::string> foreign_holder_text(std::uint16_t port, pid_t pgid) {
  auto answering = answering_socket(port, ACCEPT_WAIT);
  if (!answering) {
    auto listeners = port_listeners(port, pgid);
    if (!listeners || listeners->foreign.empty()) return std::nullopt;
    return port_held_text(port, find_port_holder(listeners->foreign.front()));
  }
  if (!*answering) return std::nullopt;
  const auto& socket = **answering;
  if (socket.inode != 0 && group_socket_inodes(pgid).contains(socket.inode)) return std::nullopt;
  return port_held_text(port, holder_of(socket));
}

}  // namespace node
