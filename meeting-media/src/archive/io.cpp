/*
 * Provides descriptor-level file access along with the WAV and UTF-8 checks that work on raw
 * bytes. The reading functions share one loop, fill, which hides interrupted and partial reads, so
 * a count below the requested size means the file ended. read_wav_layout relies on that to tell a
 * truncated file from a failed read, and it uses positioned reads, so the descriptor's own offset
 * stays where it was. canonical_header produces the fixed 44-byte form of the same format.
 */
#include "archive/io.hpp"

#include "base/try.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace archive::io {

mm::Result<mm::UniqueFd> open_file(const fs::path& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return mm::fail_errno();
  return mm::UniqueFd(fd);
}

mm::Result<mm::UniqueFd> open_regular(const fs::path& path, int flags, unsigned mode) {
  // O_NOCTTY: a terminal named here must not become the helper's controlling terminal.
  auto fd = TRY(open_file(path, flags | O_NONBLOCK | O_NOCTTY, mode));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return mm::fail_errno();
  if (!S_ISREG(st.st_mode)) return mm::fail(path.filename().native() + " is not a regular file");
  if (!(flags & O_NONBLOCK)) {
    // The descriptor was opened non-blocking only to get past the open; a caller who did not ask
    // for that gets it back in blocking mode, with its other status flags intact.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return mm::fail_errno();
  }
  return fd;
}

mm::Result<void> full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return mm::fail_errno();
  }
  return {};
}

// A write may accept only part of the data, so the pointer and the remaining size advance by what
// was taken. On failure, an unknown part of the data may already be in the file.
mm::Result<void> write_all(int fd, const void* data, std::size_t size) {
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return mm::fail_errno();
    }
    // Without this, a write that accepts nothing would repeat forever; no errno is set in that
    // case, so EIO is supplied.
    if (n == 0) return mm::fail_errno(EIO);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

namespace {
// Repeats `read_at(buffer, size, done)` until `size` bytes came or the file ended.
template <class ReadAt>
mm::Result<std::size_t> fill(void* data, std::size_t size, ReadAt read_at) {
  // The third argument of read_at is the number of bytes already stored. pread needs it to work
  // out its next offset, while read ignores it because the kernel moves the file position.
  auto p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = read_at(p + got, size - got, got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return mm::fail_errno();
    }
    // End of file is not an error here: the caller gets the short count, or 0 if nothing was left,
    // and must compare it with the size it asked for.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}
}  // namespace

mm::Result<std::size_t> read_full(int fd, void* data, std::size_t size) {
  return fill(data, size, [fd](char* p, std::size_t n, std::size_t) { return ::read(fd, p, n); });
}

mm::Result<std::size_t> pread_full(int fd, void* data, std::size_t size, std::uint64_t offset) {
  return fill(data, size, [fd, offset](char* p, std::size_t n, std::size_t done) {
    return ::pread(fd, p, n, static_cast<off_t>(offset + done));
  });
}

mm::Result<std::uint64_t> file_length(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return mm::fail_errno();
  return static_cast<std::uint64_t>(st.st_size);
}

// O_EXCL lets the kernel decide whether a name is free, so two processes cannot both create the
// same one. EEXIST leads to a new random name; other errors end the search at once.
mm::Result<TempFile> create_temp(const fs::path& folder) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
      return mm::fail_errno();
    std::string name = ".tmp";
    for (unsigned char r : random) name.push_back(ALPHABET[r % (sizeof ALPHABET - 1)]);
    fs::path path = folder / name;
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return TempFile{mm::UniqueFd(fd), std::move(path)};
    if (errno != EEXIST) return mm::fail_errno();
  }
  return mm::fail_errno(EEXIST);
}

mm::Result<void> rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  // These codes mean that the no-replace rename is unsupported, so the link fallback is tried.
  // EEXIST is not among them and goes straight back to the caller.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return mm::fail_errno(err);
  // The file system cannot rename without replacing: a new link fails on an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) return mm::fail_errno();
  if (::unlink(from.c_str()) != 0) return mm::fail_errno();
  return {};
}

// Describes 16-bit mono PCM at 48000 Hz: 2 bytes per frame, hence 96000 bytes per second. The
// sizes are written as given, so the caller must keep them consistent: the RIFF size leaves out
// its first 8 bytes, so 960 data bytes go with 36 + 960 = 996.
void canonical_header(unsigned char out[44], std::uint32_t riff_size, std::uint32_t data_size) {
  std::memcpy(out, "RIFF", 4);
  put_le32(out + 4, riff_size);
  std::memcpy(out + 8, "WAVEfmt ", 8);
  put_le32(out + 16, 16);
  put_le16(out + 20, 1);
  put_le16(out + 22, 1);
  put_le32(out + 24, 48000);
  put_le32(out + 28, 96000);
  put_le16(out + 32, 2);
  put_le16(out + 34, 16);
  std::memcpy(out + 36, "data", 4);
  put_le32(out + 40, data_size);
}

// Walks the chunks from byte 12 until it meets "data", skipping unknown ones. `length` must be the
// length of the file behind `fd`, as the data chunk is checked against it. Each step moves at
// least 8 bytes forward, so the walk ends at the data chunk or the end of the file.
mm::Result<WavLayout> read_wav_layout(int fd, std::uint64_t length) {
  unsigned char head[12];
  if (TRY(pread_full(fd, head, sizeof head, 0)) < sizeof head) return mm::fail("WAV file ends inside its RIFF header");
  if (std::memcmp(head, "RIFF", 4) != 0) return mm::fail("no RIFF tag found");
  if (std::memcmp(head + 8, "WAVE", 4) != 0) return mm::fail("no WAVE tag found");

  WavLayout layout;
  bool have_format = false;
  std::uint64_t pos = 12;
  for (;;) {
    unsigned char chunk[8];
    if (TRY(pread_full(fd, chunk, sizeof chunk, pos)) < sizeof chunk)
      return mm::fail("WAV file ends before its data chunk");
    std::uint32_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) return mm::fail("invalid fmt chunk size");
      unsigned char fmt[40] = {};
      // The basic fields fill 16 bytes, and the extensible form needs 40 to include the sub-format
      // at offset 24. Sizes in between are read as basic, and any remaining bytes are skipped with
      // the chunk.
      std::size_t want = size >= 40 ? 40 : 16;
      if (TRY(pread_full(fd, fmt, want, pos + 8)) < want) return mm::fail("WAV file ends inside its fmt chunk");
      layout.format = le16(fmt);
      layout.channels = le16(fmt + 2);
      layout.sample_rate = le32(fmt + 4);
      layout.block_align = le16(fmt + 12);
      layout.bits = le16(fmt + 14);
      // WAVE_FORMAT_EXTENSIBLE names the real format in its sub-format GUID.
      if (layout.format == 0xFFFE && size >= 40) layout.format = le16(fmt + 24);
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) return mm::fail("found data chunk before fmt chunk");
      layout.data_offset = pos + 8;
      layout.data_size = size;
      // Rejects a chunk that runs past the end of the file; bytes after the data chunk are
      // allowed. In a canonical file the data starts at 44, so 960 data bytes need a length of at
      // least 1004.
      if (layout.data_offset + layout.data_size > length)
        return mm::fail("WAV data chunk is shorter than its declared size");
      return layout;
    }
    // Chunks are padded to an even length, and the pad byte is not part of the size: a size of 5
    // advances by 8 + 5 + 1 = 14. The 64-bit cast keeps a size near 4 GiB from wrapping.
    pos += 8 + static_cast<std::uint64_t>(size) + (size & 1);
  }
}

// Decodes each sequence into a code point, since correct lead and continuation bytes alone do not
// make valid UTF-8. An empty string is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end is refused
    // without reading past the view.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values beyond Unicode. C0 80 decodes to 0, which fits
    // in one byte; ED A0 80 gives the surrogate D800; F4 90 80 80 gives 110000, just above the
    // limit.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace archive::io
