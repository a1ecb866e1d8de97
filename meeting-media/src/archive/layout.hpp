// The names and fixed numbers of a recording's archive folder: the files it holds and the
// one audio format of its fragments, mono 16-bit PCM at 48 kHz.
#pragma once

#include <cstdint>

namespace archive {

inline constexpr std::uint32_t SAMPLE_RATE = 48000;
// The sizes the muxer writes into a fragment's header until it finishes the fragment.
inline constexpr std::uint32_t PROVISIONAL_RIFF_SIZE = 0x7FFF0024;
inline constexpr std::uint32_t PROVISIONAL_DATA_SIZE = 0x7FFF0000;
// Largest export a classic WAV header can describe (about 12 h 25 min).
inline constexpr std::uint64_t MAX_EXPORT_FRAMES = 2147481598;

inline constexpr const char* OWNER_LOCK = "owner.lock";
inline constexpr const char* TRACKS_FILE = "tracks.json";
inline constexpr const char* TERMINAL_FILE = "terminal.json";
inline constexpr const char* EVIDENCE_FILE = "capture-evidence.bin";
inline constexpr const char* DISCARD_MARKER = "discarded";

// Track 0 is the microphone, track 1 the system audio.
inline constexpr const char* TRACK_PREFIXES[2] = {"microphone-", "system-"};

}  // namespace archive
