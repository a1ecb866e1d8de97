// How long page calls hold the UI process's main thread, one contestant per run:
// - shell: the real window shell with the program's windows and grants, made in the program's
//   order (the shell makes the overlay, the setup the main window), and one more window,
//   "agent-debug". Two pingers call "window|title" back to back and note when each answer
//   came: the page of "agent-debug", whose web process serves nothing else (it measures the
//   UI thread), and the overlay's page (it measures what the recording's controls see). The
//   main window's page makes each heavy call in turn. The longest gap between two of a
//   pinger's answers while a call was on its way is how long that call held the main thread
//   (or stalled that pinger's calls some other way).
// - bare: the baseline, a plain WebKit view (no shell, no web extension) pinging a
//   script-message handler back to back while nothing else runs: its longest gap is the view's
//   own scheduling jitter.
// - stalled file, read stall, stat stall: (as root, with /dev/fuse and python3-fusepy) the main
//   window's page starts calls on a FUSE file system that stops answering (six image|from_path
//   of a file whose opening never answers; seven of files whose reads never answer; nine
//   fs|stat of names whose lookup never answers), each on a file system of its own, then times
//   its own file read, event and decode, and a later call on that file system, while the
//   pingers measure the other windows.
// Prints the run's measurements as one JSON line; bench/main-thread/run.sh compares them.
//
//   main-thread-bench shell|bare

#include <fcntl.h>
#include <httplib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../page_bench.hpp"
#include "base/panic_guard.hpp"
#include "base/process.hpp"
#include "base/threads.hpp"
#include "shell/app.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr int READ_DIR_ENTRIES = 100000;
constexpr std::size_t BIG_FILE_BYTES = 16u << 20;
// The pinger's quiet time before the first call, and the bare view's whole run (ms).
constexpr int QUIET_MS = 3000;

// Shared by both pages: an absolute clock (the two pages run in different processes).
constexpr const char* CLOCK = "const now = () => performance.timeOrigin + performance.now();";

// The pinger: answers noted in batches, posted four times a second to /ticks?from=NAME.
std::string pinger_page(const std::string& call) {
  return fmt::format(R"(<!doctype html><html><body><script>
{}
const call = {};
const from = new URLSearchParams(location.search).get('from') || 'ui';
let ticks = [];
setInterval(() => {{
  if (ticks.length === 0) return;
  const batch = ticks;
  ticks = [];
  fetch('/ticks?from=' + from, {{ method: 'POST', body: JSON.stringify(batch) }});
}}, 250);
(async () => {{
  for (;;) {{
    await call();
    ticks.push(now());
  }}
}})();
</script></body></html>)",
                     CLOCK, call);
}

// The heavy calls, each after a pause, timed from its start to its answer.
std::string main_page(const std::string& dir, const std::vector<std::string>& stalled) {
  return fmt::format(R"JS(<!doctype html><html><body><script>
{}
const I = window.__DESKTOP_INTERNALS__;
const dir = {};
const pause = (ms) => new Promise(resolve => setTimeout(resolve, ms));
const png = async (side) => {{
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = side;
  const g = canvas.getContext('2d');
  const gradient = g.createLinearGradient(0, 0, side, side);
  gradient.addColorStop(0, '#f00');
  gradient.addColorStop(1, '#00f');
  g.fillStyle = gradient;
  g.fillRect(0, 0, side, side);
  const blob = await new Promise(resolve => canvas.toBlob(resolve, 'image/png'));
  return Array.from(new Uint8Array(await blob.arrayBuffer()));
}};
const results = [];
async function measure(name, run) {{
  await pause(400);
  const t0 = now();
  let outcome = 'ok';
  try {{
    await run();
  }} catch (e) {{
    outcome = 'refused: ' + String(e).slice(0, 120);
  }}
  results.push({{ name, t0, t1: now(), outcome }});
}}
(async () => {{
  await pause(1000);  // both pages settle
  const quiet = now();
  await pause({});
  results.push({{ name: 'nothing: the pinger alone', t0: quiet, t1: now(), outcome: 'idle' }});
  const small = await png(2048), large = await png(4096);
  await I.invoke('fs|write_file', {{ path: dir + '/2048.png', data: small }});
  await I.invoke('fs|write_file', {{ path: dir + '/4096.png', data: large }});
  const slashes = (n) => '/' + 'a/'.repeat(n);
  await measure('a 5 s script loop in the page', async () => {{ for (const end = now() + 5000; now() < end;); }});
  await measure('a 64 MiB command name', () => I.invoke('x'.repeat(64 << 20), {{}}));
  await measure('listen: 24 names of 16 MiB', async () => {{
    for (let i = 0; i < 24; i += 1) I.listen(i + 'n'.repeat(16 << 20), () => {{}});
    await I.invoke('window|title', {{}});
  }});
  await measure('path|normalize, a 32 MiB path', () => I.invoke('path|normalize', {{ path: slashes(16 << 20) }}));
  await measure('fs|exists, a 2 MiB path', () => I.invoke('fs|exists', {{ path: slashes(1 << 20) }}));
  await measure('fs|read_file, a 2 MiB path', () => I.invoke('fs|read_file', {{ path: slashes(1 << 20) }}));
  await measure('fs|exists, a 4095-byte path of /.', () => I.invoke('fs|exists', {{ path: ('/tmp' + '/.'.repeat(2100)).slice(0, 4095) }}));
  await measure('image|from_bytes, 2048x2048 PNG', async () => {{ window.rid = await I.invoke('image|from_bytes', {{ bytes: small }}); }});
  await measure('image|rgba, 2048x2048', () => I.invoke('image|rgba', {{ rid: window.rid }}));
  await measure('image|from_path, 2048x2048 PNG', () => I.invoke('image|from_path', {{ path: dir + '/2048.png' }}));
  await measure('image|from_path, 4096x4096 PNG', () => I.invoke('image|from_path', {{ path: dir + '/4096.png' }}));
  await measure('event|emit, a 32 MiB payload', () => I.invoke('event|emit', {{ event: 'bench', payload: 'p'.repeat(32 << 20) }}));
  await measure('event|emit, a 15 MiB payload', () => I.invoke('event|emit', {{ event: 'bench', payload: 'p'.repeat(15 << 20) }}));
  await measure('fs|read_dir, 100,000 entries', () => I.invoke('fs|read_dir', {{ path: dir + '/many' }}));
  await measure('fs|read_file, 8 x 16 MiB at once', () => Promise.all(Array.from({{ length: 8 }},
      () => I.invoke('fs|read_file', {{ path: dir + '/16mib.bin' }}))));
  await measure('window|title with a 64 MiB argument', () => I.invoke('window|title', {{ pad: 'x'.repeat(64 << 20) }}));
  const stalled = {};
  const others = async (name, again) => {{
    await measure(name + ': then fs|read_file, 16 MiB', () => I.invoke('fs|read_file', {{ path: dir + '/16mib.bin' }}));
    await measure(name + ': event|emit', () => I.invoke('event|emit', {{ event: 'bench', payload: 1 }}));
    await measure(name + ': image|from_bytes, 2048x2048', () => I.invoke('image|from_bytes', {{ bytes: small }}));
    await measure(name + ': ' + again[0] + ' there again', again[1]);
  }};
  if (stalled) {{
    const image = stalled[0] + '/stalled.png';
    for (let i = 0; i < 6; i += 1) I.invoke('image|from_path', {{ path: image }}).catch(() => {{}});
    await others('stalled file', ['image|from_path', () => I.invoke('image|from_path', {{ path: image }})]);
    for (let i = 0; i < 7; i += 1) I.invoke('image|from_path', {{ path: stalled[1] + `/read-${{i}}.png` }}).catch(() => {{}});
    await others('read stall', ['fs|read_file', () => I.invoke('fs|read_file', {{ path: stalled[1] + '/read-9.png' }})]);
    for (let i = 0; i < 9; i += 1) I.invoke('fs|stat', {{ path: stalled[2] + `/lookup-${{i}}` }}).catch(() => {{}});
    await others('stat stall', ['fs|stat', () => I.invoke('fs|stat', {{ path: stalled[2] + '/lookup-9' }})]);
  }}
  await pause(600);
  await fetch('/done', {{ method: 'POST', body: JSON.stringify(results) }});
}})();
</script></body></html>)JS",
                     CLOCK, json(dir).dump(), QUIET_MS, stalled.empty() ? "null" : json(stalled).dump());
}

// The bare view pings for QUIET_MS, then reports.
std::string bare_page() {
  return fmt::format(R"(<!doctype html><html><body><script>
{}
(async () => {{
  const ticks = [];
  const end = now() + {};
  while (now() < end) {{
    await window.webkit.messageHandlers.bench.postMessage({{}});
    ticks.push(now());
  }}
  await fetch('/ticks', {{ method: 'POST', body: JSON.stringify(ticks) }});
  await fetch('/done', {{ method: 'POST', body: JSON.stringify([{{ name: 'bare view', t0: ticks[0], t1: ticks[ticks.length - 1], outcome: 'ok' }}]) }});
}})();
</script></body></html>)",
                     CLOCK, QUIET_MS);
}

struct Bench {
  httplib::Server server;
  int port = 0;
  std::string dir;
  std::mutex lock;
  std::map<std::string, std::vector<double>> ticks;  // by pinger: "ui", "overlay"
  json cases;
  std::optional<shell::AppHandle> app;
  std::vector<std::string> stalled;  // the stalled file systems' mount points, when they run
  std::vector<process::Child> fuse;  // their servers
};
Bench BENCH;

// The longest gap between two of a pinger's answers that overlaps [t0, t1].
double longest_gap(const std::vector<double>& ticks, double t0, double t1) {
  double longest = 0;
  for (std::size_t i = 1; i < ticks.size(); ++i)
    if (ticks[i] > t0 && ticks[i - 1] < t1) longest = std::max(longest, ticks[i] - ticks[i - 1]);
  return longest;
}

// Per case: each pinger's longest gap during the call ("hold_ms": the UI thread's pinger).
json holds() {
  std::lock_guard guard(BENCH.lock);
  for (auto& [from, ticks] : BENCH.ticks) std::sort(ticks.begin(), ticks.end());
  json out = json::array();
  for (const auto& c : BENCH.cases) {
    const double t0 = c.value("t0", 0.0), t1 = c.value("t1", 0.0);
    json row = {{"name", c["name"]},
                {"outcome", c["outcome"]},
                {"call_ms", t1 - t0},
                {"hold_ms", longest_gap(BENCH.ticks["ui"], t0, t1)}};
    if (BENCH.ticks.contains("overlay")) row["overlay_hold_ms"] = longest_gap(BENCH.ticks["overlay"], t0, t1);
    out.push_back(row);
  }
  return out;
}

void finish() {
  std::printf("%s\n", json({{"cases", holds()}}).dump().c_str());
  std::fflush(stdout);
  if (BENCH.app) {
    BENCH.app->request_exit(0);
  } else {
    gtk_main_quit();
  }
}

void start_bare() {
  bench::open_bare_view(fmt::format("http://127.0.0.1:{}/bare", BENCH.port), 540, 150, "Tovrane");
}

std::string bench_url(const char* path) {
  return fmt::format("http://127.0.0.1:{}{}", BENCH.port, path);
}

// The setup's windows, after the overlay the shell made: the main window, then "agent-debug".
void start_shell() {
  auto main = BENCH.app->window_config("main");
  shell::WindowConfig agent{
      .label = "agent-debug", .title = "agent-debug", .url = bench_url("/pinger?from=ui")};
  main->url = bench_url("/main");
  for (const auto& config : {*main, agent}) {
    if (auto created = BENCH.app->create_window(config); !created) {
      std::fprintf(stderr, "main-thread-bench: %s\n", created.error().c_str());
      BENCH.app->request_exit(1);
    }
  }
}

int run_shell() {
  return bench::run_shell(
      "main-thread-bench", BENCH.port,
      [](shell::AppHandle& app) {
        BENCH.app = app;
        start_shell();
      },
      [](shell::WindowConfig& window) {
        if (window.label != "meeting-recording-overlay") return;
        window.url = bench_url("/pinger?from=overlay");
        window.visible = true;  // a hidden view's timers may be throttled
      });
}

// The files the heavy calls read: a folder of 100,000 entries and a 16 MiB file.
bool prepare_files() {
  char pattern[] = "/tmp/main-thread-bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  BENCH.dir = pattern;
  fs::create_directory(BENCH.dir + "/many");
  for (int i = 0; i < READ_DIR_ENTRIES; ++i) {
    const int fd = ::open(fmt::format("{}/many/entry-{:06}", BENCH.dir, i).c_str(),
                          O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
  }
  std::FILE* file = std::fopen((BENCH.dir + "/16mib.bin").c_str(), "wb");
  if (file == nullptr) return false;
  const std::string block(1 << 20, 'b');
  for (std::size_t done = 0; done < BIG_FILE_BYTES; done += block.size())
    std::fwrite(block.data(), 1, block.size(), file);
  return std::fclose(file) == 0;
}

// The stalled file systems: FUSE servers (tests' stalled_fs.py) mounted in a mount namespace of
// this process's own, one per case (a file system that stopped answering refuses every later
// call). Without root, /dev/fuse or python3-fusepy the cases are left out.
constexpr int STALLED_FILE_SYSTEMS = 3;

void start_stalled_file() {
  const fs::path script =
      fs::path(__FILE__).parent_path().parent_path().parent_path() / "src/tests/gui/stalled_fs.py";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return;
  std::vector<std::string> mounts;
  for (int n = 0; n < STALLED_FILE_SYSTEMS; ++n) {
    const std::string mount = fmt::format("{}/stalled-{}", BENCH.dir, n);
    if (!fs::create_directory(mount)) return;
    process::SpawnOptions spawn;
    spawn.program = "/usr/bin/python3";
    spawn.args = {script.string(), mount};
    auto child = process::spawn(spawn);
    if (!child) return;
    BENCH.fuse.push_back(std::move(*child));
    const std::string file = mount + "/stalled.png";
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      struct stat st {};
      up = ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      if (up || BENCH.fuse.back().try_wait().value_or(std::nullopt)) break;
      ::usleep(50'000);
    }
    if (!up) return;
    mounts.push_back(mount);
  }
  BENCH.stalled = std::move(mounts);
}

void end_stalled_file() {
  for (auto& server : BENCH.fuse) (void)server.end({});
  for (int n = 0; n < STALLED_FILE_SYSTEMS; ++n)
    ::umount2(fmt::format("{}/stalled-{}", BENCH.dir, n).c_str(), MNT_DETACH);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "shell" && mode != "bare") {
    std::fprintf(stderr, "usage: main-thread-bench shell|bare\n");
    return 2;
  }
  install_panic_hook();
  if (mode == "shell" && !prepare_files()) {
    std::fprintf(stderr, "main-thread-bench: could not prepare the files\n");
    return 1;
  }
  // Before any thread starts: a mount namespace is made for one thread alone.
  if (mode == "shell") start_stalled_file();
  BENCH.server.Get("/pinger", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(pinger_page("() => window.__DESKTOP_INTERNALS__.invoke('window|title', {})"),
                    "text/html");
  });
  BENCH.server.Get("/main", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(main_page(BENCH.dir, BENCH.stalled), "text/html");
  });
  BENCH.server.Get("/bare", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(bare_page(), "text/html");
  });
  BENCH.server.Post("/ticks", [](const httplib::Request& req, httplib::Response& res) {
    const json batch = json::parse(req.body, nullptr, false);
    std::lock_guard guard(BENCH.lock);
    const std::string from = req.has_param("from") ? req.get_param_value("from") : "ui";
    if (batch.is_array() && (from == "ui" || from == "overlay"))
      for (const auto& t : batch) BENCH.ticks[from].push_back(t.get<double>());
    res.set_content("", "text/plain");
  });
  BENCH.server.Post("/done", [](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard guard(BENCH.lock);
      BENCH.cases = json::parse(req.body, nullptr, false);
      if (!BENCH.cases.is_array()) BENCH.cases = json::array();
    }
    res.set_content("", "text/plain");
    // The pinger's last batch comes within a quarter of a second.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 600,
        +[](gpointer) -> gboolean {
          finish();
          return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
  });
  BENCH.port = BENCH.server.bind_to_any_port("127.0.0.1");
  auto server_thread = threads::spawn_thread("bench http server", [] { BENCH.server.listen_after_bind(); });
  if (!server_thread || BENCH.port <= 0) return 1;
  int status = 0;
  if (mode == "shell") {
    status = run_shell();
  } else {
    gtk_init(&argc, &argv);
    start_bare();
    gtk_main();
  }
  BENCH.server.stop();
  (void)server_thread->join();
  end_stalled_file();
  if (!BENCH.dir.empty()) {
    std::error_code ignored;
    fs::remove_all(BENCH.dir, ignored);
  }
  return status;
}
