// The pages' own file commands on the local disk: each takes the path exactly as the page
// sent it (relative to the current folder, no "~" expansion, no scope check) and makes one
// direct system call on it; no shell or tool ever sees the text, so no page text can be read
// as an option. A path holding a NUL byte is refused: the system would cut it short and act
// on another path than the one the page named. Reads and writes refuse what is not a regular
// file (a FIFO or a device would hold the main thread or never end). Failures are the
// commands' texts ("Failed to read file: {}", ...) with the system's message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace files {

struct FileStat {
  bool is_dir = false;
  bool is_file = false;
  std::uint64_t size = 0;
};

// Creates the folder and every missing ancestor; an existing folder is fine.
std::expected<void, std::string> mkdir_custom(std::string_view dir_path);
// The value of HOME; "HOME environment variable not set" when unset or not UTF-8.
std::expected<std::string, std::string> home_dir_custom();
// The most `read_file_custom` and `read_text_file_custom` read: a page receives the whole file
// in one answer (bytes as a JSON array, four to five times their size), so a larger file is
// refused ("Failed to read file: file larger than 16 MiB") instead of filling the memory of
// both processes. Checked against the reported size first and kept while reading, since some
// files (those of /proc) report a size of 0.
inline constexpr std::size_t READ_LIMIT = 16u << 20;

// Every byte of a regular file of at most READ_LIMIT bytes.
std::expected<std::vector<std::uint8_t>, std::string> read_file_custom(std::string_view path);
// Metadata with links followed.
std::expected<FileStat, std::string> file_stat_custom(std::string_view path);
// Whether the metadata (links followed) can be read; never an error.
bool file_exists_custom(std::string_view path);
// Removes a file (not a folder).
std::expected<void, std::string> remove_file_custom(std::string_view file_path);
// The whole file as UTF-8 text, at most READ_LIMIT bytes.
std::expected<std::string, std::string> read_text_file_custom(std::string_view file_path);
// Creates the parent folders, then writes (creates or truncates) the file in place.
std::expected<void, std::string> write_text_file_custom(std::string_view file_path, std::string_view content);

// The reason put inside the texts when a page's path holds a NUL byte.
inline constexpr std::string_view NUL_IN_PATH = "path contains a NUL byte";

}  // namespace files
