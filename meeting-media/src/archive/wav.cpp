#include "archive/wav.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "archive/files.hpp"
#include "archive/layout.hpp"
#include "base/fd_io.hpp"
#include "base/try.hpp"

namespace archive {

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

namespace {

// The first bytes of a file, read with one call: a header's chunks are read from them, and only
// what lies beyond them is asked of the file again. Reads as `mm::pread_full` would: fewer bytes
// only at the file's end.
class HeadReader {
 public:
  explicit HeadReader(int fd) : fd_(fd) {}

  mm::Result<std::size_t> read(unsigned char* out, std::size_t n, std::uint64_t pos) {
    if (!loaded_) {
      held_ = TRY(mm::pread_full(fd_, head_, sizeof head_, 0));
      loaded_ = true;
    }
    // A short first read ended at the file's end, so the bytes held are all there are.
    if (pos + n > held_ && held_ == sizeof head_) return mm::pread_full(fd_, out, n, pos);
    const std::size_t got =
        pos >= held_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(n, held_ - pos));
    if (got > 0) std::memcpy(out, head_ + pos, got);
    return got;
  }

 private:
  int fd_;
  bool loaded_ = false;
  std::size_t held_ = 0;
  unsigned char head_[256];
};

mm::Result<WavLayout> wav_layout(HeadReader& file, std::uint64_t length) {
  unsigned char head[12];
  if (TRY(file.read(head, sizeof head, 0)) < sizeof head)
    return mm::fail("WAV file ends inside its RIFF header");
  if (std::memcmp(head, "RIFF", 4) != 0) return mm::fail("no RIFF tag found");
  if (std::memcmp(head + 8, "WAVE", 4) != 0) return mm::fail("no WAVE tag found");

  WavLayout layout;
  bool have_format = false;
  std::uint64_t pos = 12;
  for (;;) {
    unsigned char chunk[8];
    if (TRY(file.read(chunk, sizeof chunk, pos)) < sizeof chunk)
      return mm::fail("WAV file ends before its data chunk");
    std::uint32_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) return mm::fail("invalid fmt chunk size");
      unsigned char fmt[40] = {};
      std::size_t want = size >= 40 ? 40 : 16;
      if (TRY(file.read(fmt, want, pos + 8)) < want) return mm::fail("WAV file ends inside its fmt chunk");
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
      if (layout.data_offset + layout.data_size > length)
        return mm::fail("WAV data chunk is shorter than its declared size");
      return layout;
    }
    pos += 8 + static_cast<std::uint64_t>(size) + (size & 1);
  }
}

}  // namespace

mm::Result<WavLayout> read_wav_layout(int fd, std::uint64_t length) {
  HeadReader file(fd);
  return wav_layout(file, length);
}

mm::Result<OpenFragment> open_fragment(const std::filesystem::path& path) {
  // A walk over every fragment of a recording opens thousands: one look at the file gives both
  // that it is a regular file and its length.
  auto [fd, length] = TRY(io::open_regular_with_length(path, O_RDONLY | O_NONBLOCK));
  HeadReader file(fd.get());
  unsigned char head[8];
  if (TRY(file.read(head, sizeof head, 0)) < sizeof head) return mm::fail("failed to fill whole buffer");
  if (std::memcmp(head, "RIFF", 4) != 0) return mm::fail("Fragment is not a RIFF WAV");
  if (static_cast<std::uint64_t>(le32(head + 4)) + 8 != length)
    return mm::fail("Fragment length is not finalized");
  const WavLayout layout = TRY(wav_layout(file, length));
  if (layout.format != 1 || layout.channels != 1 || layout.sample_rate != SAMPLE_RATE || layout.bits != 16 ||
      layout.block_align != 2 || layout.data_size < 2)
    return mm::fail("Invalid archive fragment");
  return OpenFragment{std::move(fd), layout};
}

mm::Result<std::uint64_t> inspect(const std::filesystem::path& file) {
  const auto [fd, layout] = TRY(open_fragment(file));
  // Read every sample: the data must be readable to its declared end.
  std::vector<char> buf(1 << 16);
  std::uint64_t left = layout.data_size / 2 * 2;
  std::uint64_t pos = layout.data_offset;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    if (TRY(mm::pread_full(fd.get(), buf.data(), want, pos)) < want)
      return mm::fail("WAV data chunk is shorter than its declared size");
    left -= want;
    pos += want;
  }
  return layout.data_size / 2;
}

mm::Result<void> validate_wav(const std::filesystem::path& file) {
  TRY(inspect(file));
  return {};
}

}  // namespace archive
