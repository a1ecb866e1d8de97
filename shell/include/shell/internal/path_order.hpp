// Calls of one window that name the same path run in call order, whatever steps aside: a read
// sees an earlier write of that path even when the write ran past the time after which the
// window's next call starts beside it. Each call takes its turn on the main thread, as it comes;
// its work, off the main thread, waits for the turns before its own to end. A turn ends when
// its holder is dropped (its work done, refused, or never run).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace shell::detail {

class PathTurn {
 public:
  PathTurn(std::string key, std::uint64_t number, dev_t device)
      : key_(std::move(key)), number_(number), device_(device) {}
  PathTurn(const PathTurn&) = delete;
  PathTurn& operator=(const PathTurn&) = delete;
  ~PathTurn();

  // Waits until the earlier turns on the same path have ended. Refused (with the guard's
  // FILE_SYSTEM_SILENT) when the path's file system stops answering meanwhile and stays silent
  // for FILE_SYSTEM_SILENCE more: what waits before this turn may never end.
  std::expected<void, std::string> wait() const;

 private:
  std::string key_;
  std::uint64_t number_;
  dev_t device_;
};

// The next turn of `window` on `path` (absolute, compared once folded).
std::shared_ptr<PathTurn> take_path_turn(const std::string& window, const std::string& path);

}  // namespace shell::detail
