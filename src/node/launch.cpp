#include "node/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/errno_message.hpp"
#include "base/console.hpp"
#include "base/logging.hpp"
#include "node/credentials.hpp"
#include "node/group_guard.hpp"
#include "node/process_slot.hpp"
#include "node/process_tree.hpp"
#include "core/region.hpp"
#include "node/runtime.hpp"
#include "base/text.hpp"
#include "core/startup_log.hpp"
#include "core/startup_metrics.hpp"
#include "core/storage.hpp"
#include "common/try.hpp"
#include "common/unique_fd.hpp"
#include "base/environment.hpp"
#include "common/utf8.hpp"

namespace node {
namespace fs = std::filesystem;

std::atomic<std::uint64_t> node_stderr_seq{0};
panic_guard::Mutex<std::optional<std::string>> LAST_FAILED_STARTUP_STDERR;

namespace {

panic_guard::Mutex<BrowserEnvironmentProvider> BROWSER_ENVIRONMENT;

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string cloud_api_url(std::string_view region) {
  if (auto own = environment::optional_nonempty_env("CLOUD_API_URL")) return *own;
  if (region == "cn") return std::string(CLOUD_API_URL_CN);
  if (region == "dev") return std::string(CLOUD_API_URL_DEV);
  return std::string(CLOUD_API_URL_INTL);
}

// A token of one launch for the entry that marks its server's tree: this program's process id
// (which tells another instance's port clean-up whose server it meets) and 128 random bits in
// hex. Nothing else carries it, so a stop that finds it ends only what this server's tree started.
std::string new_tree_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string token = fmt::format("{}-", ::getpid());
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

struct Capture {
  std::optional<fs::path> path;
  sys::UniqueFd fd;
};

// Prepares the standard-error capture file; every problem leaves the child's standard error
// discarded and the launch going on.
Capture prepare_capture() {
  fs::path data_dir = storage::get_data_dir();
  if (!data_dir.is_absolute()) {
    console::err(
        "⚠️  Data directory is not absolute; stderr will not be captured this run (diagnostics only). Set HOME (unix) or USERPROFILE (windows) so the data directory can be resolved.");
    return {};
  }
  auto seq = node_stderr_seq.fetch_add(1);
  fs::path path = data_dir / "logs" / fmt::format("node_stderr_{}_{}.log", ::getpid(), seq);
  auto attempt = [&]() -> std::expected<sys::UniqueFd, std::string> {
    if (!path.has_parent_path())
      return std::unexpected(fmt::format("failed to determine parent directory for {}", path.string()));
    TRY(ensure_private_directory(path.parent_path()));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(
          fmt::format("failed to remove existing stderr file {}: {}", path.string(), sys::errno_message()));
    sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd)
      return std::unexpected(
          fmt::format("failed to create stderr file {}: {}", path.string(), sys::errno_message()));
    return fd;
  };
  auto fd = attempt();
  if (!fd) {
    console::err(
        "⚠️  Failed to create stderr capture file ({}); sidecar will start without stderr capture. Crash diagnostics may be empty this run.",
        fd.error());
    return {};
  }
  return Capture{path, std::move(*fd)};
}

}  // namespace

void set_browser_environment_provider(BrowserEnvironmentProvider provider) {
  *panic_guard::lock_recovered(BROWSER_ENVIRONMENT, "store browser environment provider") =
      std::move(provider);
}

std::string compose_search_path(const std::string& node_path, const std::string& search_path) {
  fs::path folder = fs::path(node_path).parent_path();
  std::string dir = folder.string();
  if (dir.empty() || !utf8::is_valid(dir) || dir.find(':') != std::string::npos) return search_path;
  if (search_path.empty()) return dir;
  std::string first = search_path.substr(0, search_path.find(':'));
  if (strip_trailing_slashes(dir) == strip_trailing_slashes(first)) return search_path;
  return fmt::format("{}:{}", dir, search_path);
}

process::Environment launch_environment(const LaunchInputs& in) {
  const std::string port = std::to_string(SERVER_PORT);
  const std::string local = fmt::format("http://127.0.0.1:{}", SERVER_PORT);
  const std::string_view region = region::effective_region();
  const std::string cloud = cloud_api_url(region);
  const fs::path app_root = storage::sidecar_app_root(in.home);

  auto env = process::Environment::inherit();
  env.set("PATH", compose_search_path(in.node_path, in.search_path));
  env.set("HOME", in.home);
  env.set("USER", in.user);
  env.set("SHELL", in.shell);
  env.set("NODE_ENV", "production");
  env.set("NODE_COMPILE_CACHE", (app_root / "cache" / "node-compile").string());
  env.set("WORKERS", "1");
  env.set("PORT", port);
  env.set("DESKTOP_SERVER_PORT", port);
  env.set("HOSTNAME", "127.0.0.1");
  env.set("IS_DESKTOP", "true");
  env.set("DESKTOP_MODE", "1");
  env.set("NEXT_PUBLIC_APP_VERSION", TOVRANE_VERSION);
  env.set("DEPLOYMENT_MODE", DEPLOYMENT_MODE_WORD);
  env.set("TOVRANE_REGION", region);
  env.set("NEXT_PUBLIC_TOVRANE_REGION", region);
  env.set("CLOUD_API_URL", cloud);
  env.set("NEXT_PUBLIC_CLOUD_API_URL", cloud);
  env.set("DESKTOP_DB_PATH", in.database_path);
  env.set("NEXTAUTH_URL", local);
  env.set("APP_URL", local);
  env.set("NEXT_PUBLIC_APP_URL", local);
  env.set("LLM_BASE_URL", LLM_GATEWAY_BASE_URL);
  env.set("LLM_MODEL", "google/gemini-3-flash-preview");
  env.set("LLM_VISION_LANGUAGE_MODEL", "google/gemini-3-flash-preview");
  env.set("LLM_IMAGE_MODEL", "openai/gpt-5-image");
  env.set("LLM_EMBEDDING_MODEL", region == "cn" ? "text-embedding-v3" : "qwen/qwen3-embedding-4b");
  env.set("LLM_EMBEDDING_BASE_URL", LLM_GATEWAY_BASE_URL);
  env.set("TELEGRAM_MODE", "polling");
  env.set("ANTHROPIC_BASE_URL", local + "/api/ai");
  env.set("API_TIMEOUT_MS", "3000000");
  env.set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  env.set("CLAUDE_CODE_TMPDIR", in.agent_temp_dir);
  env.set("CLAUDE_DISABLE_URL_SAFETY_CHECK", "true");

  if (!environment::optional_nonempty_env("ZELMORY_HOME") && region == "cn")
    env.set("ZELMORY_HOME", text::lossy_utf8(app_root.string()));
  auto provider = *panic_guard::lock_recovered(BROWSER_ENVIRONMENT, "read browser environment provider");
  if (provider) {
    auto pairs = provider(in.home);
    if (pairs) {
      for (const auto& [name, value] : *pairs) env.set(name, value);
    } else {
      console::err("Browser launch host unavailable: {}", pairs.error());
    }
  }
  env.set("TOVRANE_STARTUP_ID", startup_metrics::TIMELINE->startup_id);
  return env;
}

std::expected<void, std::string> ensure_private_directory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("failed to create {}: {}", dir.string(), ec.message()));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(fmt::format("failed to inspect {}: {}", dir.string(), sys::errno_message()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a real directory", dir.string()));
  // A folder someone else made (a predictable name in a shared temporary folder) is not ours
  // to hand out as private.
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("{} belongs to another user", dir.string()));
  if (::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(fmt::format("failed to secure {}: {}", dir.string(), sys::errno_message()));
  return {};
}

void remove_captured_stderr(const std::optional<fs::path>& path) {
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

std::string read_trimmed_captured_stderr(const std::optional<fs::path>& path) {
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  std::string data(65'536, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  return std::string(text::trim(text::lossy_utf8(data)));
}

void store_captured_stderr_then_remove(const std::optional<fs::path>& path) {
  std::string captured = read_trimmed_captured_stderr(path);
  if (!captured.empty())
    *panic_guard::lock_recovered(LAST_FAILED_STARTUP_STDERR, "store displaced startup stderr") = captured;
  remove_captured_stderr(path);
}

std::expected<pid_t, std::string> try_start_nextjs(const LaunchInputs& in) {
  NodeLaunchPaths paths = launch_paths(in.server_script, in.standalone_dir);
  std::string credentials =
      credentials_object(load_stored_credentials(in.resource_dir, storage::sidecar_app_root(in.home)));

  process::SpawnOptions opts;
  opts.program = in.node_path;
  opts.args = {paths.boot_script.string(), paths.server_script.string()};
  opts.cwd = paths.standalone_dir.string();
  opts.env = launch_environment(in);
  // What the server starts inherits the mark, also what forks twice and leaves its session: the
  // stops and the group's sentinel find that by it.
  const std::string token = new_tree_token();
  opts.env->set(SERVER_TREE_MARK_NAME, token);
  opts.new_process_group = true;
  // It holds the credentials: it must not keep serving them after the program is gone, even
  // when the program was killed or lost its display.
  opts.die_with_parent = true;
  // Where a sentinel will guard its group, the server is stopped rather than killed then: it
  // stays the parent of what it started outside its group until the sentinel has found all of
  // that and killed it with the group.
  if (group_sentinel_program()) opts.parent_death_signal = SIGSTOP;

  Capture capture = prepare_capture();
  startup_log::ChildStdout child_out = startup_log::child_stdout();
  opts.in = process::Stdio::pipe;
  if (child_out.inherit()) {
    opts.out = process::Stdio::inherit;
  } else {
    opts.out = process::Stdio::fd;
    opts.out_fd = child_out.fd();
  }
  if (capture.fd) {
    opts.err = process::Stdio::fd;
    opts.err_fd = capture.fd.get();
  } else {
    opts.err = process::Stdio::null;
  }

  // Held until the child is in the slot, where the exit clean-up looks for it.
  auto gate = LaunchGate::enter();
  if (!gate) {
    capture.fd.reset();
    remove_captured_stderr(capture.path);
    return std::unexpected(std::string("the app is quitting"));
  }
  startup_metrics::record_stage("sidecar_spawn", "started");
  auto spawned = process::spawn(opts);
  // The child has its own copy of the capture file now.
  capture.fd.reset();
  if (!spawned) {
    console::err("❌ Failed to spawn Node.js process: {}", spawned.error());
    remove_captured_stderr(capture.path);
    return std::unexpected(spawned.error());
  }
  startup_metrics::record_stage("sidecar_spawn", "completed");
  ServerChild server{std::move(*spawned), {}, fmt::format("{}={}", SERVER_TREE_MARK_NAME, token)};
  process::Child& child = server.process;
  // What the server starts (its workers) must end with us too, however we end.
  if (auto lifeline = guard_process_group(child.pid(), server.tree_mark)) {
    server.group_lifeline = std::move(*lifeline);
  } else {
    console::err(
        "⚠️  The Node.js process group is not guarded ({}); if the app is killed, what the server starts may outlive it and the server stays stopped until the next start frees its port",
        lifeline.error());
  }

  auto written = child.write_stdin(credentials);
  child.close_stdin();
  if (!written) {
    console::err("❌ Failed to write secrets to stdin: {}", written.error());
    (void)child.end({});
    child.close_pipes();
    return std::unexpected(fmt::format("Failed to write stdin: {}", written.error()));
  }

  pid_t pid = child.pid();
  store_node_process(std::move(server));
  gate->unlock();
  console::out("✅ Node.js process spawned with secrets via stdin");
  if (capture.path) console::out("📄 Capturing stderr to: {}", logging::quoted(*capture.path));

  spawn_process_monitor(nodejs_process(), pid, capture.path);

  if (in.upgrade) TRY(in.upgrade->start(in.node_path, paths, in.database_path, in.home));
  return pid;
}

}  // namespace node
