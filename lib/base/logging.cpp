/*
 * Hands out named spdlog loggers that share one standard error sink and one level, and escapes
 * text for use in messages. The loggers live in a registry built on first use: `get` adds to it,
 * and `install` reads the level again and passes it to the loggers already there, both under the
 * registry's mutex. The escaping is independent of the registry.
 */
#include "base/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <fmt/core.h>

#include "common/utf8.hpp"

namespace logging {

namespace {

// `mutex` guards `loggers` and `level`. The map's keys are full targets, not bare module names,
// and `level` is what a new logger starts with.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  spdlog::level::level_enum level = spdlog::level::err;
};

Registry& registry() {
  // The initialiser of a local static runs once even when several threads arrive together, so the
  // registry is filled in without taking its mutex.
  static Registry* r = [] {
    auto* created = new Registry();  // never destroyed: loggers are used until the process ends
    created->sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "[%Y-%m-%dT%H:%M:%S.%eZ %l %n] %v", spdlog::pattern_time_type::utc));
    created->level = level_from_env_value(std::getenv("TOVRANE_LOG"));
    return created;
  }();
  return *r;
}

std::string target_for(std::string_view module) {
  return module.empty() ? std::string("tovrane") : fmt::format("tovrane::{}", module);
}

}  // namespace

spdlog::level::level_enum level_from_env_value(const char* value) {
  if (value == nullptr) return spdlog::level::err;
  std::string word(value);
  word.erase(0, word.find_first_not_of(" \t\r\n"));
  // For an all-blank value the line above has emptied the word; the search then gives npos, npos +
  // 1 wraps to 0, and erasing from 0 is harmless. " Debug\n" becomes "Debug" here and "debug"
  // below.
  word.erase(word.find_last_not_of(" \t\r\n") + 1);
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  if (word == "trace") return spdlog::level::trace;
  if (word == "debug") return spdlog::level::debug;
  if (word == "info") return spdlog::level::info;
  if (word == "warn" || word == "warning") return spdlog::level::warn;
  if (word == "error") return spdlog::level::err;
  if (word == "off") return spdlog::level::off;
  return spdlog::level::err;
}

void install() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.level = level_from_env_value(std::getenv("TOVRANE_LOG"));
  for (auto& [name, logger] : r.loggers) logger->set_level(r.level);
}

std::shared_ptr<spdlog::logger> get(std::string_view module) {
  Registry& r = registry();
  std::string target = target_for(module);
  std::lock_guard lock(r.mutex);
  // Lookup and creation happen under one lock, so two threads asking for the same new module get
  // the same logger.
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(target, r.sink);
  logger->set_level(r.level);
  // Trace is the lowest level, so each record written is flushed at once and none waits in a
  // buffer if the process dies.
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(target, logger);
  return logger;
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = utf8::sequence_length(text, i);
    // Only the one byte that starts no sequence is escaped, and decoding resumes at the next: a
    // byte 0xFF gives \xff and the text after it survives.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (len == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\u{{{:x}}}", c);
          else
            out.push_back(static_cast<char>(c));
      }
    } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // C1 control characters U+0080..U+009F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string quoted(std::string_view text) {
  return '"' + escaped(text) + '"';
}

std::string quoted(const std::filesystem::path& path) {
  return quoted(std::string_view(path.native()));
}

}  // namespace logging
