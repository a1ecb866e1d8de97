// The operations' one list: the table in OPERATIONS.md names every operation and its grant
// sets; the families provide the bodies. The two are checked against each other by a test.
#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "shell/internal/operation.hpp"
#include "common/embed.hpp"
#include "shell/internal/work_queue.hpp"
#include "shell/operations.hpp"
#include "common/try.hpp"

// Keeps two views of the operations: the rows of the embedded table, with names and grant sets,
// and an index from name to body gathered from the families. Each is built on first use and then
// kept. A caller finds an operation by name and runs it through run_operation, which answers at
// once or leaves the answer to a callback. Slow work goes through run_heavy to a queue, where a
// deadline decides whether its result may still be sent.
EMBED_FILE(shell_operations_table, SHELL_SOURCE_DIR "/operations/OPERATIONS.md");

namespace shell {
namespace detail {
namespace {

const std::vector<TableRow>& table_rows() {
  static const std::vector<TableRow> rows = read_operations_table(EMBEDDED(shell_operations_table));
  return rows;
}

const std::map<std::string_view, const Operation*>& operations_by_name() {
  // Values point into the families' arrays, so those must outlive the index. emplace keeps the
  // first entry for a name, so a repeated name in a later family has no effect.
  static const auto index = [] {
    std::map<std::string_view, const Operation*> out;
    for (auto family :
         {app_operations(), event_operations(), image_operations(), path_operations(), resource_operations(),
          webview_operations(), window_operations(), deep_link_operations(), dialog_operations(),
          fs_operations(), opener_operations(), window_state_operations(), global_shortcut_operations(),
          notification_operations(), menu_operations(), tray_operations()})
      for (const Operation& op : family) out.emplace(op.name, &op);
    return out;
  }();
  return index;
}

}  // namespace

// Splits a table row at its bars, turning "\|" into a plain bar inside a cell. The line must
// contain at least one unescaped bar, because the piece before the first is dropped and the last
// of the rest is then read; read_operations_table ensures this by its prefix test.
std::vector<std::string> table_cells(std::string_view line) {
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (line[i] == '|') {
      cells.push_back(std::move(cell));
      cell.clear();
    } else {
      cell += line[i];
    }
  }
  cells.push_back(std::move(cell));
  // What lies before the row's first "|" and after its last is no cell.
  cells.erase(cells.begin());
  // A closing bar leaves one empty piece behind it; text after the last bar is kept as a cell.
  if (cells.back().empty()) cells.pop_back();
  return cells;
}

std::vector<TableRow> read_operations_table(std::string_view text) {
  std::vector<TableRow> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Skips prose, the table's heading and its rule, since only operation rows start with a name
    // in backquotes.
    if (!line.starts_with("| `")) continue;
    const auto cells = table_cells(line);
    if (cells.size() < 2) continue;
    std::string_view first = cells.front();
    const auto begin = first.find_first_not_of(' ');
    if (begin == std::string_view::npos) continue;
    first = first.substr(begin, first.find_last_not_of(' ') - begin + 1);
    if (first.size() < 2 || !first.starts_with('`') || !first.ends_with('`')) continue;
    TableRow row{std::string(first.substr(1, first.size() - 2)), {}};
    // The grant sets are read from the last cell, so columns can be added between it and the name.
    std::string_view sets = cells.back();
    while (!sets.empty()) {
      const auto space = sets.find(' ');
      // Repeated spaces give empty words, which are skipped.
      if (std::string_view word = sets.substr(0, space); !word.empty()) row.sets.emplace(word);
      sets = space == std::string_view::npos ? std::string_view() : sets.substr(space + 1);
    }
    out.push_back(std::move(row));
  }
  return out;
}

const Operation* find_operation(std::string_view name) {
  const auto& index = operations_by_name();
  const auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// An error rejects and a value resolves; an empty optional sends nothing, because the handler has
// arranged a later answer.
void run_operation(const Operation& op, OpCall& call) {
  OpResult result = op.run(call);
  if (!result) {
    call.responder.reject(result.error());
  } else if (*result) {
    call.responder.resolve(**result);
  }
}

std::expected<void, std::string> run_heavy(OpCall& call, HeavyWork work, WorkQueue* on) {
  WorkQueue& queue = on != nullptr ? *on : *call.core.heavy_operations;
  const auto deadline = queue.limits().deadline;
  const Responder responder = call.responder;
  const auto overrun = [responder, deadline] { responder.reject(Json(task_overrun(deadline))); };
  const auto posted = queue.post(
      call.window.config.label,
      [work = std::move(work), overrun, deadline] {
        const auto started = std::chrono::steady_clock::now();
        // The work receives a check to call just before it answers. True means that the deadline
        // has passed and the rejection is already sent, so the work must send nothing more. Time
        // runs from the start of the work, without the wait in the queue, and a deadline of zero
        // or less means no limit.
        work([&] {
          if (deadline.count() <= 0 || std::chrono::steady_clock::now() - started <= deadline) return false;
          overrun();
          return true;
        });
      },
      overrun, call.args_size);
  // Refused work is reported as an error to the caller, and so reaches the page through
  // run_operation's rejection.
  if (posted == WorkQueue::Posted::owner_bytes) return std::unexpected(window_queue_bytes_full());
  if (posted == WorkQueue::Posted::owner_full) return std::unexpected(std::string(WINDOW_QUEUE_FULL));
  if (posted != WorkQueue::Posted::queued) return std::unexpected(std::string(QUEUE_FULL));
  return {};
}

OpResult answer_aside(OpCall& call, std::function<AsideResult()> work, WorkQueue* queue) {
  TRY(run_heavy(
      call,
      [responder = call.responder, work = std::move(work)](const auto& late) {
        AsideResult result;
        // Exceptions become rejections here, so the page gets an answer and nothing is thrown into
        // the queue.
        try {
          result = work();
        } catch (const std::exception& e) {
          result = std::unexpected(std::string(e.what()));
        }
        // Must come before both answers: when it is true the call has already been rejected.
        if (late()) return;
        if (result) {
          responder.resolve_serialized(std::move(*result));
        } else {
          responder.reject(Json(result.error()));
        }
      },
      queue));
  return std::optional<Json>();
}

std::string bytes_text(std::string_view bytes) {
  static const auto NUMBERS = [] {
    std::array<std::string, 256> out;
    for (int i = 0; i < 256; ++i) out[std::size_t(i)] = std::to_string(i);
    return out;
  }();
  std::string out;
  // A byte takes at most three digits and a comma, plus the two brackets, so the text never has to
  // grow. Bytes 1 and 255 give "[1,255]".
  out.reserve(bytes.size() * 4 + 2);
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ',';
    // Plain char may be signed, and without the cast bytes above 127 could give an index outside
    // the table.
    out += NUMBERS[static_cast<unsigned char>(bytes[i])];
  }
  out += ']';
  return out;
}

// Names come out sorted, because the index is an ordered map; documented_operations keeps the
// table's order instead.
std::vector<std::string> implemented_operations() {
  std::vector<std::string> out;
  for (const auto& [name, op] : operations_by_name()) out.emplace_back(name);
  return out;
}

}  // namespace detail

std::vector<std::string> operations_granted_to(std::string_view set) {
  std::vector<std::string> out;
  for (const auto& row : detail::table_rows())
    if (row.sets.contains(set)) out.push_back(row.name);
  return out;
}

std::vector<std::string> documented_operations() {
  std::vector<std::string> out;
  for (const auto& row : detail::table_rows()) out.push_back(row.name);
  return out;
}

}  // namespace shell
