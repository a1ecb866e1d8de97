// Large texts between the UI process and its web processes (a page call's arguments, a call's
// answer) travel in a sealed memory file instead of the message itself: the sender writes the
// text once, off the receiver's way, and the receiver reads it where it lies, so neither
// process's main thread copies it through the message machinery. The file holds the text and a
// terminating NUL and is sealed against any change, so it cannot change while it is read.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/unique_fd.hpp"
#include "common/write_all.hpp"

namespace shell::sealed_text {

// Texts from this size on go in a memory file.
inline constexpr std::size_t SHARED_FROM = 64 * 1024;
// A buffer that either process keeps for long texts, from one to the next, is given back once
// it has held a text larger than this.
inline constexpr std::size_t KEPT_BUFFER_BYTES = 4 * 1024 * 1024;

namespace detail {
inline bool read_all(int fd, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace detail

// A memory file holding `text` and a terminating NUL, sealed against any change; none when it
// cannot be made (the text then goes in the message).
inline sys::UniqueFd make(std::string_view text) {
  sys::UniqueFd fd(memfd_create("shell-sealed-text", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return {};
  if (!sys::write_all(fd.get(), text) || !sys::write_all(fd.get(), std::string_view("", 1)) ||
      fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return {};
  return fd;
}

// A received text, mapped: `text()` without its terminating NUL, `c_str()` with it.
class Mapped {
 public:
  Mapped(const char* data, std::size_t size) : data_(data), size_(size) {}
  Mapped(Mapped&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Mapped& operator=(Mapped&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  ~Mapped() {
    if (data_ != nullptr) munmap(const_cast<char*>(data_), size_);
  }
  std::string_view text() const { return {data_, size_ - 1}; }
  const char* c_str() const { return data_; }

 private:
  const char* data_;
  std::size_t size_;  // with the NUL
};

// The size (with the NUL) of a received memory file that may be read: a regular file sealed
// against shrinking and writing; none for anything else.
inline std::optional<std::size_t> sealed_size(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1) return std::nullopt;
  constexpr int REQUIRED_SEALS = F_SEAL_SHRINK | F_SEAL_WRITE;
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & REQUIRED_SEALS) != REQUIRED_SEALS) return std::nullopt;
  return static_cast<std::size_t>(st.st_size);
}

// Maps a received memory file: only a sealed one (see `sealed_size`) whose last byte is a NUL;
// none for anything else. Does not take `fd`.
inline std::optional<Mapped> map(int fd) {
  const auto size = sealed_size(fd);
  if (!size) return std::nullopt;
  void* map = mmap(nullptr, *size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) return std::nullopt;
  Mapped mapped(static_cast<const char*>(map), *size);
  if (mapped.c_str()[*size - 1] != '\0') return std::nullopt;
  return mapped;
}

// A received memory file's text (see `map`) read into a string of its own, or none for a file
// that may not be read. Does not take `fd`.
inline std::optional<std::string> read_text(int fd) {
  const auto size = sealed_size(fd);
  if (!size) return std::nullopt;
  std::string text;
  bool read = false;
  text.resize_and_overwrite(*size, [&](char* data, std::size_t n) {
    read = detail::read_all(fd, data, n);
    return n;
  });
  if (!read || text.back() != '\0') return std::nullopt;
  text.pop_back();
  return text;
}

// A buffer that received texts are read into, kept from one text to the next so that its pages
// are touched once, not faulted in afresh for every text (as a new allocation or a copy-on-write
// mapping of the file would be).
class Buffer {
 public:
  // Reads a received memory file (see `map`) into the buffer: the text, then its NUL; the text's
  // size, or none for a file that may not be read. Does not take `fd`.
  std::optional<std::size_t> read(int fd) {
    const auto size = sealed_size(fd);
    if (!size) return std::nullopt;
    if (*size > capacity_) {
      data_.reset();
      data_ = std::make_unique_for_overwrite<char[]>(*size);
      capacity_ = *size;
    }
    if (!detail::read_all(fd, data_.get(), *size) || data_[*size - 1] != '\0') return std::nullopt;
    return *size - 1;
  }
  char* data() { return data_.get(); }
  // Gives the memory back when it holds more than `keep` bytes.
  void trim(std::size_t keep) {
    if (capacity_ <= keep) return;
    data_.reset();
    capacity_ = 0;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

}  // namespace shell::sealed_text
