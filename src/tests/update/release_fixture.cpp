/*
 * Runs the Python release server as a child process and steers it over HTTP. The constructor waits
 * for one JSON line on the child's output; its ports, host names and CA path feed the base
 * addresses, the updater configuration and the control port. Files, scripted answers and resets
 * are then posted to that port, and the request log is read back from it. The server lives until
 * the destructor closes its standard input. The timing, payload and hash helpers need no running
 * server.
 */
#include "release_fixture.hpp"

#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "core/libcrypto.hpp"
#include "support/hang_guard.hpp"

namespace updatetest {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The environment variable wins over the path compiled in, so a built test can be run against a
// source tree that lies elsewhere.
fs::path fixture_script() {
  const char* src = std::getenv("TOVRANE_SOURCE_DIR");
  fs::path root = src ? fs::path(src) : fs::path(TOVRANE_SOURCE_DIR);
  return root / "tests/fixtures/release-server/release_server.py";
}

// Reads single bytes so that nothing after the line break is taken from the pipe. The limit
// applies to each wait for a byte, not to the whole line.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
      throw std::runtime_error("release fixture did not announce itself");
    char c = 0;
    // A result of 0 means the child closed its output, usually because it exited before announcing
    // itself.
    if (::read(fd, &c, 1) != 1) throw std::runtime_error("release fixture ended early");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

update::Timings test_timings() {
  using std::chrono::milliseconds;
  // The limits no test waits to see pass are the program's own or longer (a loaded machine
  // never reaches them); the pauses between retries are short.
  update::Timings t;
  t.check_request = milliseconds(60'000);
  t.check_resolve = milliseconds(120'000);
  t.check_probe = milliseconds(60'000);
  t.download_connect = milliseconds(60'000);
  t.download_total = milliseconds(600'000);
  t.head_answer = milliseconds(60'000);
  t.response_headers = milliseconds(60'000);
  t.chunk_stall = milliseconds(90'000);
  t.backoff_unit = milliseconds(20);
  t.backoff_cap = milliseconds(300);
  return t;
}

// The connect limit, the total download limit and both backoff values stay as test_timings sets
// them.
update::Timings waited_timings() {
  using std::chrono::milliseconds;
  // The limits a case waits to see pass bind the answers it does not mean to time out as well:
  // they are the program's own check limits, which a loaded machine's stand-in servers meet
  // (under the sanitizers beside busy loops an answer took over four seconds), and a few seconds
  // for the rest.
  update::Timings t = test_timings();
  t.check_request = milliseconds(10'000);
  t.check_resolve = milliseconds(30'000);
  t.check_probe = milliseconds(10'000);
  t.head_answer = milliseconds(10'000);
  t.response_headers = milliseconds(10'000);
  t.chunk_stall = milliseconds(5000);
  return t;
}

ReleaseFixture::ReleaseFixture(const fs::path& dir) {
  process::SpawnOptions o;
  o.program = "python3";
  o.args = {fixture_script().string(), (dir / "release-state").string()};
  // Held open for the life of the fixture: closing this pipe is how the destructor asks the server
  // to stop.
  o.in = process::Stdio::pipe;
  o.out = process::Stdio::pipe;
  o.new_process_group = true;
  auto child = process::spawn(o);
  if (!child) throw std::runtime_error("release fixture: " + child.error());
  // Stored before the announcement is read: if that throws, the destructor of this class does not
  // run, but the one of the child_ member does.
  child_ = std::move(*child);
  // The fixture makes its certificates first: a loaded machine takes a while.
  announcement_ = json::parse(read_line(child_.stdout_fd(), test_support::HANG_GUARD));
  control_port_ = announcement_["ports"]["control"].get<int>();
}

ReleaseFixture::~ReleaseFixture() {
  child_.close_stdin();
  auto status = child_.wait_for(std::chrono::milliseconds(5000));
  // Reached with an error or with no exit status after five seconds; only then is the child ended
  // by other means.
  if (!status || !*status) {
    (void)child_.end({});
  }
}

std::string ReleaseFixture::base(const std::string& role) const {
  return fmt::format("https://{}:{}", announcement_["hosts"][role].get<std::string>(),
                     announcement_["ports"][role].get<int>());
}

update::UpdateConfig ReleaseFixture::config() const {
  update::UpdateConfig c;
  c.china_base = base("china");
  c.bucket_base = base("bucket");
  c.api_base = base("api");
  c.web_base = base("web");
  c.auth_domain = "code.test";
  c.ca_file = announcement_["ca"].get<std::string>();
  c.region = "intl";
  c.timings = test_timings();
  // Each entry has libcurl's HOST:PORT:ADDRESS form and pins the name to loopback. No DNS lookup
  // is needed, and the certificates are still checked against the real host names. The "cdn" role
  // is pinned too, although no base address above uses it.
  for (const auto& role : {"china", "bucket", "api", "web", "cdn"})
    c.resolve.push_back(fmt::format("{}:{}:127.0.0.1", announcement_["hosts"][role].get<std::string>(),
                                    announcement_["ports"][role].get<int>()));
  return c;
}

// Anything but "GET" is sent as a POST, and the body is ignored for a GET. No answer, a status
// other than 200 or a reply that is not JSON throws, so a broken setup stops the test at its
// cause.
json ReleaseFixture::control(const std::string& method, const std::string& path, const json& body) const {
  httplib::Client client("127.0.0.1", control_port_);
  client.set_read_timeout(10, 0);
  auto res = method == "GET" ? client.Get(path) : client.Post(path, body.dump(), "application/json");
  if (!res || res->status != 200) throw std::runtime_error("release fixture control failed: " + path);
  return json::parse(res->body);
}

void ReleaseFixture::file_text(const std::string& role, const std::string& path, const std::string& text,
                               const json& etag) {
  control("POST", "/file", {{"role", role}, {"path", path}, {"text", text}, {"etag", etag}});
}

// Sends the path and not the content, so the server process itself must be able to open the file.
void ReleaseFixture::file_source(const std::string& role, const std::string& path, const fs::path& source,
                                 const json& etag) {
  control("POST", "/file", {{"role", role}, {"path", path}, {"source", source.string()}, {"etag", etag}});
}

void ReleaseFixture::script(const std::string& role, const std::string& path, const json& steps) {
  control("POST", "/script", {{"role", role}, {"path", path}, {"steps", steps}});
}

void ReleaseFixture::reset() {
  control("POST", "/reset", json::object());
}

json ReleaseFixture::log() const {
  return control("GET", "/log", nullptr);
}

// Filters a single snapshot of the log and keeps its order; an empty method matches every request
// of the role.
json ReleaseFixture::log_of(const std::string& role, const std::string& method) const {
  json out = json::array();
  for (const auto& entry : log())
    if (entry["role"] == role && (method.empty() || entry["method"] == method)) out.push_back(entry);
  return out;
}

// The C++ standard fixes the output of this generator, so the same seed and size give the same
// bytes on every machine.
std::string make_payload(const fs::path& path, std::size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t v = rng();
    // Takes the lowest byte first by shifting, which does not depend on the machine's byte order.
    // The second bound cuts the last value short: with size 10, the round at 8 writes only bytes 8
    // and 9.
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) data[i + k] = static_cast<char>(v >> (8 * k));
  }
  // The unnamed stream is closed at the end of this statement, so the hash below reads the
  // complete file.
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  return sha256_of_file(path);
}

std::string sha256_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::unique_ptr<EVP_MD_CTX, decltype(libcrypto::Functions::EVP_MD_CTX_free)> ctx(
      libcrypto::api().EVP_MD_CTX_new(), libcrypto::api().EVP_MD_CTX_free);
  libcrypto::api().EVP_DigestInit_ex(ctx.get(), libcrypto::api().EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last, short read sets the stream's failure state but still delivers bytes, so the count
    // decides, not the state. A file of 1.5 MiB gives 1048576 bytes, then 524288.
    if (in.gcount() > 0)
      libcrypto::api().EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  libcrypto::api().EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string hex;
  // Two digits per byte with a leading zero (10 becomes "0a"), so the 32 bytes of a SHA-256 always
  // give 64 characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace updatetest
