// Where the updater looks and how long it waits, in one record: the release origins, the
// code-hosting service's authentication domain, the TLS trust, the region word and every
// timing. A release build uses exactly the values compiled into config.cpp; nothing in the
// environment can change them, since that would let whoever sets a variable redirect updates.
// Test builds may replace the whole record (`testing::set_config`).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/http_client.hpp"

namespace update {

using std::chrono::milliseconds;

// Every wait of the updater. The texts that name a limit always give the release values
// (`NOMINAL_*` below); test builds only shorten the timers.
struct Timings {
  milliseconds check_request{10'000};  // one request of the update check, body included
  milliseconds check_resolve{20'000};  // the whole version resolution
  milliseconds check_probe{10'000};    // the download-source choice, both probes together
  milliseconds download_connect{30'000};
  milliseconds download_total{7'200'000};  // one download request, body included
  milliseconds head_answer{60'000};        // HEAD verification of a complete-looking file
  milliseconds response_headers{60'000};   // the GET's response headers
  milliseconds chunk_stall{90'000};        // silence between two body chunks
  milliseconds backoff_unit{1'000};        // retry n waits 2^min(n,5) units, at most backoff_cap
  milliseconds backoff_cap{30'000};
};

inline constexpr int NOMINAL_RESOLVE_SECONDS = 20;
inline constexpr int NOMINAL_PROBE_SECONDS = 10;
inline constexpr int NOMINAL_RESPONSE_SECONDS = 60;
inline constexpr int NOMINAL_STALL_SECONDS = 90;

struct UpdateConfig {
  // https base addresses (scheme, host and optional port, no trailing slash).
  std::string china_base;
  std::string bucket_base;
  std::string api_base;  // the code-hosting service's API host
  std::string web_base;  // the code-hosting service's web host
  // Requests to this domain or its subdomains (https only) carry GITHUB_TOKEN.
  std::string auth_domain;
  // PEM file of the certificate authorities to trust; empty: the system's trust store.
  std::string ca_file;
  // The build-time region word (the update check never reads the runtime region).
  std::string region;
  Timings timings;
  // "host:port:address" name pins for the HTTP client (test builds point the release hosts
  // at loopback with them); empty in a release build.
  std::vector<std::string> resolve;
};

// A copy of the configuration in force.
UpdateConfig config();

// The rules of the updater's HTTP client: https only, redirects included (at most 10), the user
// agent "Tovrane-App", the configured CA file and name pins, and the given time bounds.
http::ClientOptions client_options(const UpdateConfig& config, std::chrono::milliseconds connect,
                                   std::chrono::milliseconds total);

// The record compiled into the build.
UpdateConfig built_in_config();

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_config(UpdateConfig config);
}
#endif

}  // namespace update
