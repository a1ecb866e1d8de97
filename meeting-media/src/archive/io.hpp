#pragma once
// File-system and WAV-layout helpers of the archive: descriptors opened close-on-exec,
// durable flushes, exclusive temporary files, placement without replacing, and the RIFF/WAVE
// chunk walk.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace archive::io {

namespace fs = std::filesystem;

// open(2) with O_CLOEXEC added; the errno as the failure.
mm::Result<mm::UniqueFd> open_file(const fs::path& path, int flags, unsigned mode = 0);
// open_file for a file of an archive (or one named on the command line): opened without
// waiting (a FIFO would block until a writer came) and refused unless it is a regular file,
// with the error "{file name} is not a regular file". The returned descriptor blocks as usual.
mm::Result<mm::UniqueFd> open_regular(const fs::path& path, int flags, unsigned mode = 0);
// fsync retried while a signal interrupts it.
mm::Result<void> full_sync(int fd);
mm::Result<void> write_all(int fd, const void* data, std::size_t size);
// Reads up to `size` bytes, fewer only at the end of the file.
mm::Result<std::size_t> read_full(int fd, void* data, std::size_t size);
mm::Result<std::size_t> pread_full(int fd, void* data, std::size_t size, std::uint64_t offset);
mm::Result<std::uint64_t> file_length(int fd);

// A new file ".tmp" + 6 random alphanumerics in `folder`, created exclusively with mode 0600
// (a taken name is retried with a new one).
struct TempFile {
  mm::UniqueFd fd;
  fs::path path;
};
mm::Result<TempFile> create_temp(const fs::path& folder);

// Gives `from` the name `to` unless `to` exists (renameat2 RENAME_NOREPLACE; link + unlink
// where the file system cannot do that). EEXIST when `to` exists.
mm::Result<void> rename_noreplace(const fs::path& from, const fs::path& to);

// Little-endian fields.
inline std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void put_le16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void put_le32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put_le64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The canonical 44-byte header of a mono 16-bit 48 kHz PCM file with `data_bytes` of samples
// (sizes given explicitly, so provisional ones can be written too).
void canonical_header(unsigned char out[44], std::uint32_t riff_size, std::uint32_t data_size);

// Where the samples of a RIFF/WAVE file lie, found by walking its chunks.
struct WavLayout {
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t data_size = 0;
};
mm::Result<WavLayout> read_wav_layout(int fd, std::uint64_t file_length);

// Checks of an archive fragment's layout (RIFF, finalized length, mono 16-bit 48 kHz PCM with
// at least one sample, data inside the file), without reading the samples.
mm::Result<WavLayout> fragment_layout(int fd);

bool valid_utf8(std::string_view text);

}  // namespace archive::io
