// Owning types over JavaScriptCore's C API values, for the web-process extension: a string, and
// a value held across returns to the event loop (protected from the collector, its global
// context retained), plus the conversions the bridge needs between them and UTF-8 bytes.
#pragma once

#include <JavaScriptCore/JavaScript.h>
#include <glib.h>

#include <memory>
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
