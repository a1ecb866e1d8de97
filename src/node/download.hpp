// The managed Node.js runtime: downloaded from the Node.js distribution (or the mirror named
// by NODEJS_DIST_BASE_URL), checked against the manifest's SHA-256 and only then unpacked into
// <app root>/node; a valid copy already there is used without a download.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "node/runtime.hpp"

namespace node {

inline constexpr std::string_view NODE_DIST_ORIGIN = "https://nodejs.org";

// The archive's address: "{base}/{archive}" with the override's trailing slashes removed, or
// the distribution's "/dist/v{pin}/{archive}".
std::string node_download_url();
std::string node_archive_name();

// Blocking. The managed executable's path, or none with the failure text (already printed).
// The text is not made the start-up error here: the start decides which failure the user sees,
// as this one is often not the cause that matters. A failure to create the install folder gives
// none without a text.
NodeLookup download_and_install_node(const std::string& home);

// The archive is downloaded into a private folder "tovrane-node-download-XXXXXX" in the system
// temporary folder, held locked while the download runs (base/temp_folders).
inline constexpr std::string_view DOWNLOAD_FOLDER_PREFIX = "tovrane-node-download-";
// Removes this process's download folder, partial archive and all, for an exit that does not
// wait for the download. Any thread.
void remove_download_folders();
// Removes the download folders that killed runs of this user left; the number removed.
std::size_t remove_leftover_download_folders();

// The "downloaded" runtime source.
NodeSource downloaded_node_source(std::string home);

struct DownloadTimings {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds read{30'000};   // waiting for the response and each read
  std::chrono::milliseconds body{900'000};  // one attempt's body, from the response
  std::chrono::milliseconds retry_pause{1'000};
  std::chrono::milliseconds unpack{600'000};  // tar
};
DownloadTimings download_timings();
#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_download_timings(DownloadTimings timings);
}
#endif

}  // namespace node
