// The page command table: every command the pages may call, with its mode, its arguments in
// decoding order, its guard and the body that answers it. A row without a body is a command
// this build does not answer: the dispatcher does not know it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {
class AppHandle;
}

namespace commands {

// sync: answered on the main thread that delivers the call. async: a task of the blocking pool.
// serial: off the main thread too, but one after another in call order with the other serial
// commands, as they would run on the main thread (for bodies whose time grows with a file or
// a page's text: a later read sees an earlier write, the usage confirmation follows its save).
enum class Mode : std::uint8_t { sync, async, serial };

// name: a guarded scope labelled with the command name around the body.
// name_future: the same around an asynchronous body.
// body: the body opens its own guarded scopes.
// none: no guarded scope of the dispatcher.
enum class Guard : std::uint8_t { name, name_future, body, none };

enum class ArgType : std::uint8_t {
  text,
  boolean,
  u64,
  opt_text,
  opt_bool,
  opt_text_list,
  opt_text_map,
  any,
};

// `max` bounds what a page may send for the argument, checked before anything else is done
// with it: the bytes of a text, of each text of a list and of each value of a map (their keys
// are names), or of all texts and keys of an `any` value together. Every argument that holds
// text has one (shell/page_limits.hpp holds the limits).
struct ArgSpec {
  std::string_view key;
  ArgType type;
  std::size_t max = 0;
};

constexpr bool holds_text(ArgType type) {
  return type != ArgType::boolean && type != ArgType::u64 && type != ArgType::opt_bool;
}

// Arguments of one call, decoded in table order. Each slot points into the received JSON
// object (nothing is copied); optional arguments that are absent or null hold nullptr.
class Args {
 public:
  explicit Args(std::span<const nlohmann::json* const> slots) : slots_(slots) {}

  std::string_view text(std::size_t i) const;
  bool boolean(std::size_t i) const;
  std::uint64_t u64(std::size_t i) const;
  std::optional<std::string_view> opt_text(std::size_t i) const;
  std::optional<bool> opt_bool(std::size_t i) const;
  std::optional<std::vector<std::string>> opt_text_list(std::size_t i) const;
  // Keys in sorted order (the values are all strings).
  std::optional<std::vector<std::pair<std::string, std::string>>> opt_text_map(std::size_t i) const;
  const nlohmann::json& any(std::size_t i) const;
  std::size_t size() const { return slots_.size(); }

 private:
  std::span<const nlohmann::json* const> slots_;
};

// What a body sees of its call besides the arguments.
struct Context {
  std::string_view command;
  std::string_view window;  // label of the calling window
  shell::AppHandle* app;    // the application handle; null only in unit tests
};

// A body answers with its JSON result, or with its rejection value: an error text (a JSON
// string) or, for the meeting recording commands, an error object. Records keep their fields
// in declaration order; key-value maps are built sorted.
using Answer = nlohmann::ordered_json;
using Outcome = std::expected<Answer, Answer>;
using Body = Outcome (*)(const Context&, const Args&);

inline Outcome fail(std::string text) {
  return std::unexpected(Answer(std::move(text)));
}

// Bytes travel to the pages as an array of numbers 0 to 255.
Answer bytes_json(std::span<const std::uint8_t> bytes);

inline constexpr std::size_t MAX_ARGS = 4;

struct Row {
  std::string_view name;
  Mode mode;
  std::array<ArgSpec, MAX_ARGS> arg_slots;
  std::uint8_t arg_count;
  Guard guard;
  Body body;

  constexpr Row(std::string_view n, Mode m, std::initializer_list<ArgSpec> a, Guard g, Body b)
      : name(n), mode(m), arg_slots{}, arg_count(0), guard(g), body(b) {
    for (const ArgSpec& s : a) {
      // Thrown while the table is built at compile time: a row cannot leave a text unbounded.
      if (holds_text(s.type) && s.max == 0) throw "an argument that holds text needs a bound";
      arg_slots[arg_count++] = s;
    }
  }
  constexpr std::span<const ArgSpec> args() const { return {arg_slots.data(), arg_count}; }
};

inline constexpr std::size_t COMMAND_COUNT = 72;

// The program's table. This layer knows no module: the composition root (app/command_table.cpp)
// defines the table from the bodies each module exports.
const std::array<Row, COMMAND_COUNT>& table();

// The row of a command name (exact, case-sensitive), or null.
const Row* find(std::string_view name) noexcept;

// Decodes the call's arguments for a row; on failure gives the rejection text
// "invalid args `{key}` for command `{name}`: {reason}".
// `slots` must have room for row.arg_count entries.
std::expected<Args, std::string> decode_args(const Row& row, const nlohmann::json& args,
                                             std::span<const nlohmann::json*> slots);

}  // namespace commands
