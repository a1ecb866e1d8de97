/*
 * Walks UTF-8 by its bit patterns: forward steps take a sequence's length from its lead byte,
 * while counting and backward steps skip continuation bytes, those whose top two bits are 10.
 * lossy accepts arbitrary bytes; the cutting and trimming functions expect valid text, so raw
 * input has to pass through lossy first. The views they return point into the caller's buffer and
 * must not outlive it.
 */
#include "text.hpp"

#include <sys/wait.h>

#include <cstdint>

#include "base/utf8.hpp"

namespace meeting_media_host::text {

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (const std::size_t len = utf8::sequence_length(bytes, i)) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // This length must be at least one, or the loop would never end.
      i += utf8::invalid_length(bytes, i);
    }
  }
  return out;
}

std::size_t scalars(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view first_scalars(std::string_view utf8, std::size_t count) {
  std::size_t i = 0;
  while (i < utf8.size() && count > 0) {
    i += utf8::lead_length(static_cast<unsigned char>(utf8[i]));
    --count;
  }
  return utf8.substr(0, std::min(i, utf8.size()));
}

// For "aé" and a count of 1, i goes from 3 to 2, a continuation byte, then to 1, the lead byte of
// "é".
std::string_view last_scalars(std::string_view utf8, std::size_t count) {
  std::size_t i = utf8.size();
  while (i > 0 && count > 0) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) --i;
    --count;
  }
  return utf8.substr(i);
}

std::string_view trim_end(std::string_view utf8) {
  for (;;) {
    std::size_t i = utf8.size();
    if (i == 0) return utf8;
    std::size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    if (!utf8::is_white_space(utf8::decode(utf8, start, i - start))) return utf8;
    utf8 = utf8.substr(0, start);
  }
}

std::string_view trim(std::string_view utf8) {
  utf8 = trim_end(utf8);
  while (!utf8.empty()) {
    std::size_t len = utf8::lead_length(static_cast<unsigned char>(utf8[0]));
    if (!utf8::is_white_space(utf8::decode(utf8, 0, len))) break;
    utf8.remove_prefix(len);
  }
  return utf8;
}

std::string exit_wording(const process::ExitStatus& status) {
  std::string out = status.describe();
  // WCOREDUMP means something only once WIFSIGNALED holds, so the order of the two tests matters.
  if (WIFSIGNALED(status.raw) && WCOREDUMP(status.raw)) out += " (core dumped)";
  return out;
}

}  // namespace meeting_media_host::text
