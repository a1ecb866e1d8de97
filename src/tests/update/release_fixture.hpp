// The stand-in release servers (tests/fixtures/release-server) for the updater's tests: five
// TLS hosts on loopback with a test CA, scripted through a plain-HTTP control port, and the
// updater configuration that points at them.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "update/config.hpp"

namespace updatetest {

class ReleaseFixture {
 public:
  // Starts the servers with their state under `dir`.
  explicit ReleaseFixture(const std::filesystem::path& dir);
  ~ReleaseFixture();
  ReleaseFixture(const ReleaseFixture&) = delete;
  ReleaseFixture& operator=(const ReleaseFixture&) = delete;

  // "https://HOST:PORT" of a role ("china", "bucket", "api", "web", "cdn").
  std::string base(const std::string& role) const;
  // The fixture's announcement line (ports, hosts, CA).
  const nlohmann::json& announcement() const { return announcement_; }

  // Configuration with the fixture's origins, CA and name pins, and the test timings.
  update::UpdateConfig config() const;

  void file_text(const std::string& role, const std::string& path, const std::string& text,
                 const nlohmann::json& etag = nullptr);
  void file_source(const std::string& role, const std::string& path, const std::filesystem::path& source,
                   const nlohmann::json& etag);
  void script(const std::string& role, const std::string& path, const nlohmann::json& steps);
  void reset();
  nlohmann::json log() const;
  // Log entries of one role (and method, when given).
  nlohmann::json log_of(const std::string& role, const std::string& method = "") const;

 private:
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body) const;
  process::Child child_;
  nlohmann::json announcement_;
  int control_port_ = 0;
};

// Timings for tests: limits that only a hang reaches, short pauses between retries.
update::Timings test_timings();
// The same with short limits on each request, for a test that waits for one to pass (a server
// that never answers, a body that stops).
update::Timings waited_timings();

// Standard test values.
inline constexpr const char* INSTALLER = "Tovrane_0.6.18_linux_amd64.squashfs";

// A file of `size` deterministic pseudo-random bytes; returns its SHA-256 (lower-case hex).
std::string make_payload(const std::filesystem::path& path, std::size_t size, unsigned seed = 1);
std::string sha256_of_file(const std::filesystem::path& path);

}  // namespace updatetest
