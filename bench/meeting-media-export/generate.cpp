// Writes a finished two-track recording archive for the export benchmark:
//   meeting_media_export_gen <new archive folder> <minutes>
// Microphone from frame 0, system audio from frame 24 000 (half a second later), both in sealed
// two-second fragments of pseudo-random speech-level audio, with tracks.json (small drift, so
// the export also builds its loudness evidence) and a terminal record.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Stores the lowest byte first whatever the host's byte order, as RIFF size fields need: 96000
// (0x00017700) becomes 00 77 01 00.
void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

bool write_fragment(const std::string& path, const std::vector<std::int16_t>& samples) {
  const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
  static const unsigned char list[] = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O'};
  unsigned char h[44];
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own 8-byte header but counts the LIST chunk after the samples: a
  // full fragment has 192000 data bytes, so 192048 here and 192056 on disk.
  put32(h + 4, 36 + data + sizeof list);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  h[20] = 1, h[21] = 0, h[22] = 1, h[23] = 0;
  put32(h + 24, 48000);
  put32(h + 28, 96000);
  h[32] = 2, h[33] = 0, h[34] = 16, h[35] = 0;
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(h, 1, sizeof h, f) == sizeof h &&
            std::fwrite(samples.data(), 2, samples.size(), f) == samples.size() &&
            std::fwrite(list, 1, sizeof list, f) == sizeof list;
  // fclose comes first so that the file is closed even after a short write; it also reports errors
  // from flushing buffered data.
  return std::fclose(f) == 0 && ok;
}

bool write_text(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <new archive folder> <minutes>\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  // Minutes may be fractional: 0.5 gives 1440000 frames.
  const std::uint64_t frames = static_cast<std::uint64_t>(std::atof(argv[2]) * 60 * 48000);
  // Fails if the folder exists, so fragments never mix with those of an earlier run.
  if (::mkdir(root.c_str(), 0700) != 0) {
    std::perror("mkdir");
    return 1;
  }
  constexpr std::uint64_t FRAGMENT = 96000;
  constexpr std::uint64_t SYSTEM_START = 24000;
  // The fixed seed makes runs of equal length produce identical samples; the state carries over
  // from the first track to the second, so their audio differs.
  std::uint32_t state = 12345;
  std::vector<std::int16_t> buf;
  for (int track = 0; track < 2; ++track) {
    const char* prefix = track == 0 ? "microphone-" : "system-";
    // The later start is taken off the length so both tracks end together: one minute gives
    // 2880000 and 2856000 frames.
    const std::uint64_t length = track == 0 ? frames : frames - SYSTEM_START;
    std::uint64_t index = 0;
    for (std::uint64_t done = 0; done < length; done += FRAGMENT, ++index) {
      // The last fragment holds only the remainder, such as 72000 frames for one minute of system
      // audio.
      buf.resize(std::min<std::uint64_t>(FRAGMENT, length - done));
      for (auto& s : buf) {
        state = state * 1664525u + 1013904223u;
        // Takes the upper 16 bits, as the low bits of such a generator repeat quickly; the result
        // lies in -6000 to 5999.
        s = static_cast<std::int16_t>(static_cast<std::int32_t>(state >> 16) % 12000 - 6000);
      }
      char name[64];
      std::snprintf(name, sizeof name, "%spart-%08llu.wav", prefix, static_cast<unsigned long long>(index));
      if (!write_fragment(root + "/" + name, buf)) {
        std::perror(name);
        return 1;
      }
    }
  }
  // Written after every fragment, terminal.json last, so a failed run leaves no terminal record
  // from a completed write.
  if (!write_text(root + "/tracks.json",
                  "{\"offsets\":[0," + std::to_string(SYSTEM_START) + "],\"relative_drift_ppm\":20.0}") ||
      !write_text(root + "/terminal.json", "{}")) {
    std::perror("metadata");
    return 1;
  }
  return 0;
}
