#include "text.hpp"

#include <sys/wait.h>

#include <cstdint>

namespace meeting_media_host::text {
namespace {

// Length of the well-formed sequence at `s[i]`, or 0 with `bad` set to how many bytes form the
// maximal invalid subpart (at least 1).
std::size_t sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (b < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    auto c = static_cast<unsigned char>(s[i + k]);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      bad = k;
      return 0;
    }
  }
  return need;
}

std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (len == 1) return b;
  std::uint32_t cp = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool white(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::size_t char_len(unsigned char b) {
  return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

}  // namespace

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t len = sequence(bytes, i, bad);
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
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
    i += char_len(static_cast<unsigned char>(utf8[i]));
    --count;
  }
  return utf8.substr(0, std::min(i, utf8.size()));
}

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
    if (!white(decode_at(utf8, start, i - start))) return utf8;
    utf8 = utf8.substr(0, start);
  }
}

std::string_view trim(std::string_view utf8) {
  utf8 = trim_end(utf8);
  while (!utf8.empty()) {
    std::size_t len = char_len(static_cast<unsigned char>(utf8[0]));
    if (!white(decode_at(utf8, 0, len))) break;
    utf8.remove_prefix(len);
  }
  return utf8;
}

std::string exit_wording(const process::ExitStatus& status) {
  std::string out = status.describe();
  if (WIFSIGNALED(status.raw) && WCOREDUMP(status.raw)) out += " (core dumped)";
  return out;
}

}  // namespace meeting_media_host::text
