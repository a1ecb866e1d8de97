// Owning types over JavaScriptCore's C API values, for the web-process extension: a string, and
// a value held across returns to the event loop (protected from the collector, its global
// context retained), plus the conversions the bridge needs between them and UTF-8 bytes.
#pragma once

#include <JavaScriptCore/JavaScript.h>
#include <glib.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace shell::js {

// Owns one JSStringRef.
class String {
 public:
  String() = default;
  explicit String(JSStringRef ref) : ref_(ref) {}
  explicit String(const char* utf8) : ref_(JSStringCreateWithUTF8CString(utf8)) {}
  String(String&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  String& operator=(String&& other) noexcept {
    std::swap(ref_, other.ref_);
    return *this;
  }
  String(const String&) = delete;
  String& operator=(const String&) = delete;
  ~String() {
    if (ref_ != nullptr) JSStringRelease(ref_);
  }
  JSStringRef get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  JSStringRef ref_ = nullptr;
};

// UTF-8 bytes of a string, with their count: a NUL inside stays part of them. The buffer is
// left uninitialised until written, so a large text costs what it holds, not three times that.
struct Utf8 {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

inline Utf8 utf8_of(JSStringRef string) {
  const std::size_t room = JSStringGetMaximumUTF8CStringSize(string);
  Utf8 out{std::unique_ptr<char[]>(new char[room]), 0};
  const std::size_t written = JSStringGetUTF8CString(string, out.data.get(), room);
  out.size = written > 0 ? written - 1 : 0;  // the count includes the terminating NUL
  return out;
}

// The UTF-8 form of `units` written to `out`, which has room for three bytes a unit: its length,
// or none for a lone surrogate. Stretches of ASCII are narrowed eight units at a time (the
// common case of long texts); any other code point is encoded by GLib.
inline std::optional<std::size_t> write_utf8(std::u16string_view units, char* out) {
  const std::size_t n = units.size();
  std::size_t i = 0;
  std::size_t o = 0;
  while (i < n) {
#ifdef __SSE2__
    const __m128i high_bits = _mm_set1_epi16(static_cast<short>(0xFF80));
    for (; n - i >= 8; i += 8, o += 8) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units.data() + i));
      const __m128i high = _mm_cmpeq_epi16(_mm_and_si128(block, high_bits), _mm_setzero_si128());
      if (_mm_movemask_epi8(high) != 0xFFFF) break;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), _mm_packus_epi16(block, block));
    }
#endif
    for (; i < n && units[i] < 0x80; ++i) out[o++] = static_cast<char>(units[i]);
    for (; i < n && units[i] >= 0x80; ++i) {
      gunichar c = units[i];
      if (c >= 0xD800 && c <= 0xDFFF) {
        const bool paired = c <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
        if (!paired) return std::nullopt;
        c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
      }
      o += static_cast<std::size_t>(g_unichar_to_utf8(c, out + o));
    }
  }
  return o;
}

// The UTF-8 form of a string, or none when it holds a lone surrogate (which has none).
inline std::optional<std::string> exact_utf8_of(JSStringRef string) {
  const std::size_t units = JSStringGetLength(string);
  std::string out;
  std::optional<std::size_t> written;
  out.resize_and_overwrite(3 * units, [&](char* data, std::size_t) {
    written = write_utf8({reinterpret_cast<const char16_t*>(JSStringGetCharactersPtr(string)), units}, data);
    return written.value_or(0);
  });
  if (!written) return std::nullopt;
  return out;
}

// A buffer for the UTF-8 form of long strings, kept by its owner from one text to the next so
// that the pages a text was written to are there for the next one.
class Utf8Buffer {
 public:
  // Converts `string` into the buffer (JavaScriptCore's own conversion, utf8_of, makes a call
  // for every code point); false for a string with a lone surrogate, which no JSON text holds.
  bool convert(JSStringRef string) {
    const std::size_t units = JSStringGetLength(string);
    if (3 * units > capacity_) {
      data_.reset();
      data_ = std::make_unique_for_overwrite<char[]>(3 * units);
      capacity_ = 3 * units;
    }
    const auto* characters = reinterpret_cast<const char16_t*>(JSStringGetCharactersPtr(string));
    const auto written = write_utf8({characters, units}, data_.get());
    if (!written) {
      release();
      return false;
    }
    size_ = *written;
    return true;
  }
  std::string_view view() const { return {data_.get(), size_}; }
  // Gives the memory back when the last text written was over `keep` bytes (the room beyond what
  // a text wrote was never touched, and costs nothing until it is).
  void trim(std::size_t keep) {
    if (size_ > keep) release();
  }

 private:
  void release() {
    data_.reset();
    capacity_ = 0;
    size_ = 0;
  }

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// A string value made from UTF-8 bytes that may hold a NUL (the C API reads UTF-8 only up to
// one): built from UTF-16 code units, one stretch between NULs at a time.
inline JSValueRef string_value(JSContextRef ctx, std::string_view utf8) {
  std::u16string units;
  while (true) {
    const std::size_t nul = utf8.find('\0');
    const std::string_view part = utf8.substr(0, nul);
    glong count = 0;
    g_autofree gunichar2* converted =
        g_utf8_to_utf16(part.data(), static_cast<glong>(part.size()), nullptr, &count, nullptr);
    if (converted != nullptr) units.append(reinterpret_cast<const char16_t*>(converted), count);
    if (nul == std::string_view::npos) break;
    units.push_back(u'\0');
    utf8.remove_prefix(nul + 1);
  }
  const String text(
      JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(units.data()), units.size()));
  return JSValueMakeString(ctx, text.get());
}

// A value kept alive across returns to the event loop, with the global context it belongs to.
class Kept {
 public:
  Kept() = default;
  Kept(JSContextRef ctx, JSValueRef value)
      : ctx_(JSGlobalContextRetain(JSContextGetGlobalContext(ctx))), value_(value) {
    JSValueProtect(ctx_, value_);
  }
  Kept(Kept&& other) noexcept
      : ctx_(std::exchange(other.ctx_, nullptr)), value_(std::exchange(other.value_, nullptr)) {}
  Kept& operator=(Kept&& other) noexcept {
    std::swap(ctx_, other.ctx_);
    std::swap(value_, other.value_);
    return *this;
  }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  ~Kept() {
    if (ctx_ == nullptr) return;
    JSValueUnprotect(ctx_, value_);
    JSGlobalContextRelease(ctx_);
  }

  explicit operator bool() const { return ctx_ != nullptr; }
  JSGlobalContextRef context() const { return ctx_; }
  JSValueRef value() const { return value_; }
  // The value as an object (only for values that are objects).
  JSObjectRef object() const { return const_cast<JSObjectRef>(value_); }

 private:
  JSGlobalContextRef ctx_ = nullptr;
  JSValueRef value_ = nullptr;
};

}  // namespace shell::js
