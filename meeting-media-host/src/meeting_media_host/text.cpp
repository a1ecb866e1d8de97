/*
 * Counts and cuts UTF-8 by lead and continuation bytes without decoding it, and words an exit
 * status.
 */
#include "meeting_media_host/text.hpp"

#include <sys/wait.h>

#include <cstdint>

#include "common/utf8.hpp"

namespace meeting_media_host::text {

// Counts the bytes that are not continuation bytes (10xxxxxx).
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
  // The clamp covers a last sequence whose announced length runs past the end.
  return utf8.substr(0, std::min(i, utf8.size()));
}

std::string_view last_scalars(std::string_view utf8, std::size_t count) {
  std::size_t i = utf8.size();
  while (i > 0 && count > 0) {
    // Steps back over continuation bytes to the lead byte, so a character is never split.
    --i;
    while (i > 0 && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) --i;
    --count;
  }
  return utf8.substr(i);
}

std::string exit_wording(const process::ExitStatus& status) {
  std::string out = status.describe();
  if (WIFSIGNALED(status.raw) && WCOREDUMP(status.raw)) out += " (core dumped)";
  return out;
}

}  // namespace meeting_media_host::text
