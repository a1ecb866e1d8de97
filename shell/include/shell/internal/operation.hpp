// The shell's own page operations ("<family>|<operation>"), for the shell's own modules, not its
// users. Each family lives in a file of its own under operations/ and lists its operations;
// OPERATIONS.md documents them and says which grant sets hold each one. Operations run on the main
// thread, inside the page-call handler, after the access check has passed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/internal/core.hpp"
#include "shell/menu.hpp"

namespace shell::detail {

// Strict reading of an operation's argument object. Every reader refuses a missing key (unless
// optional), a value of another type and a number out of its range, with a reason that names
// the key.
class OpArgs {
 public:
  explicit OpArgs(const Json& args) : args_(args) {}

  // Text of at most `max` bytes (page_limits.hpp): a longer one is refused before it is copied
  // or read. Every text a page sends has a bound, so there is no reader without one.
  std::expected<std::string, std::string> text(std::string_view key, std::size_t max) const;
  std::expected<std::optional<std::string>, std::string> opt_text(std::string_view key,
                                                                  std::size_t max) const;
  // Text naming a local path: refused, before anything is done with it, when longer than the
  // system's path limit (PATH_MAX, the terminating NUL included).
  std::expected<std::string, std::string> path(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> opt_path(std::string_view key) const;
  // A list of texts each naming a path, as `path` checks them, whose joined length is within the
  // limit too.
  std::expected<std::vector<std::string>, std::string> path_list(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;  // absent: false
  std::expected<std::int64_t, std::string> integer(std::string_view key, std::int64_t min,
                                                   std::int64_t max) const;
  std::expected<std::optional<std::int64_t>, std::string> opt_integer(std::string_view key, std::int64_t min,
                                                                      std::int64_t max) const;
  // An array of numbers 0..255, at most `max` of them.
  std::expected<std::string, std::string> bytes(std::string_view key, std::size_t max) const;
  std::expected<std::uint32_t, std::string> rid() const { return resource_id(); }
  const Json* raw(std::string_view key) const;  // the value as sent, or null when absent

 private:
  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<std::vector<std::string>, std::string> text_list(std::string_view key) const;
  std::expected<std::uint32_t, std::string> resource_id() const;
  const Json& args_;
};

// One call of an operation.
struct OpCall {
  Core& core;
  WindowEntry& window;  // the calling window
  OpArgs args;
  Responder responder;        // for operations that answer later (dialogs, work off the main thread)
  std::size_t args_size = 0;  // bytes of the argument text as the page sent it
  // The argument object `args` reads, kept alive as long as work handed off the main thread
  // holds this.
  std::shared_ptr<const Json> held_args;
};

// What an operation gives: a value for the page, nullopt when it answers later through the
// responder, or an error text that rejects the call.
using OpResult = std::expected<std::optional<Json>, std::string>;
using OpFn = OpResult (*)(OpCall&);

struct Operation {
  std::string_view name;  // "<family>|<operation>"
  OpFn run;
  // The top-level argument that carries bytes (an array of numbers 0..255), if any, and how many
  // it may hold: it is kept as bytes while the call waits (not as a value per number), and one
  // that holds more, or something else, is refused while its text is read.
  std::string_view bytes_key = {};
  std::size_t bytes_max = 0;
};

// The families (one file each).
std::span<const Operation> app_operations();
std::span<const Operation> event_operations();
std::span<const Operation> image_operations();
std::span<const Operation> path_operations();
std::span<const Operation> resource_operations();
std::span<const Operation> webview_operations();
std::span<const Operation> window_operations();
std::span<const Operation> deep_link_operations();
std::span<const Operation> dialog_operations();
std::span<const Operation> fs_operations();
std::span<const Operation> opener_operations();
std::span<const Operation> window_state_operations();
std::span<const Operation> global_shortcut_operations();
std::span<const Operation> notification_operations();
std::span<const Operation> menu_operations();
std::span<const Operation> tray_operations();

// The operation of that name, or null.
const Operation* find_operation(std::string_view name);
// Every operation the families provide.
std::vector<std::string> implemented_operations();

// OPERATIONS.md's table, from which the grants are made: each row names an operation in its
// first cell's backticks and the grant sets holding it as the words of its last cell. A "|"
// inside a cell is written "\|", as Markdown tables have it (any other "|" splits the row).
struct TableRow {
  std::string name;
  std::set<std::string, std::less<>> sets;
};
std::vector<TableRow> read_operations_table(std::string_view markdown);
// The cells of one table row, "\|" read back as "|".
std::vector<std::string> table_cells(std::string_view row);

// Runs a call of a shell operation and answers it.
void run_operation(const Operation& op, OpCall& call);

// The refusal of a call whose work cannot even wait its turn off the main thread.
inline constexpr const char* QUEUE_FULL = "too many calls are waiting; try again later";
// The same when the calling window already has its share of that work waiting or running.
inline constexpr const char* WINDOW_QUEUE_FULL = "too many calls of this window are waiting; try again later";

// Work run off the main thread for one call. `late()` tells, once the work is done, whether it
// ran past the deadline; the caller then has its answer already (the work's own is dropped).
using HeavyWork = std::function<void(const std::function<bool()>& late)>;
// Runs `work` on the shell's queue for heavy operations (or on `queue`), as a task of the
// calling window (the windows' tasks are taken in turn; each window's in call order), carrying
// the call's arguments. A task past the deadline answers its caller with `task_overrun`, whether
// it is still running or has just ended. An error (the refusal) when it cannot wait there.
std::expected<void, std::string> run_heavy(OpCall& call, HeavyWork work, WorkQueue* queue = nullptr);

// The answer of work done off the main thread: its JSON text, or an error text.
using AsideResult = std::expected<std::string, std::string>;

// Answers the call later with what `work` gives, run by `run_heavy`, so the main thread is never
// held by it. `work` touches neither the core nor GTK. Refused at once when it cannot wait.
OpResult answer_aside(OpCall& call, std::function<AsideResult()> work, WorkQueue* queue = nullptr);

// Bytes as the JSON text of an array of numbers 0-255, written straight into the text.
std::string bytes_text(std::string_view bytes);

// Shorthands for operation bodies.
inline OpResult done() {
  return Json(nullptr);
}
inline OpResult value(Json v) {
  return std::optional<Json>(std::move(v));
}

}  // namespace shell::detail

namespace shell::detail {
// A named folder of `path|resolve_directory` ("home", "desktop", "app_data", ...): its path,
// nullopt when this system does not set it, an error for an unknown name.
std::expected<std::optional<std::string>, std::string> named_folder_of(const Core& core,
                                                                       const std::string& name);
// The bytes of a regular file, at most `max` of them; opened without blocking, so a FIFO or a
// device is refused instead of holding the caller.
std::expected<std::string, std::string> read_regular_file(const std::string& path, std::size_t max);
// The pixels of the image resource `rid` of the window `owner`, shared with the resource
// ("resource {} not found" when that window holds no such image).
std::expected<std::shared_ptr<GdkPixbuf>, std::string> image_pixbuf(Core& core, const std::string& owner,
                                                                    std::uint32_t rid);
}  // namespace shell::detail

namespace shell::detail {
// What one family made, for another that uses it (a tray icon shows an image and a page menu).
struct ImagePixels {
  int width = 0;
  int height = 0;
  std::string rgba;  // 8-bit RGBA rows without padding
};
// The pixels of image `rid` of window `owner` ("resource {} not found" for any other).
std::expected<ImagePixels, std::string> image_pixels(Core& core, const std::string& owner, std::uint32_t rid);
// The items of page menu `id` of window `owner` ("menu {} not found" for any other).
std::expected<std::vector<menu::Item>, std::string> page_menu_items(const std::string& owner, const Json& id);
}  // namespace shell::detail
