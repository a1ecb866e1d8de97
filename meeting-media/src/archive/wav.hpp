// WAV files as the archive knows them: the canonical 44-byte header of a mono 16-bit 48 kHz
// fragment, the walk over a RIFF/WAVE file's chunks to its samples, and the validation of a
// finished fragment (`--validate-wav`).
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"
#include "common/unique_fd.hpp"

namespace archive {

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

// An archive fragment opened for reading, its layout checked (RIFF, finalized length, mono
// 16-bit 48 kHz PCM with at least one sample, data inside the file) and its samples not read.
struct OpenFragment {
  sys::UniqueFd fd;
  WavLayout layout;
};
mm::Result<OpenFragment> open_fragment(const std::filesystem::path& file);

// Validates a WAV file as a complete archive fragment, reading every sample; returns its
// frame count.
mm::Result<std::uint64_t> inspect(const std::filesystem::path& file);
// `--validate-wav`: exactly `inspect`.
mm::Result<void> validate_wav(const std::filesystem::path& file);

}  // namespace archive
