// Application life: building, running, exit requests and run events.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <unistd.h>

#include <fmt/format.h>

#include "shell/internal/core.hpp"
#include "shell/internal/windows.hpp"

#include "common/try.hpp"
#include "common/own_executable.hpp"

namespace shell {

namespace {
std::atomic<std::thread::id> main_thread_id{};
std::atomic<std::chrono::milliseconds> heavy_task_deadline{HEAVY_TASK_DEADLINE};
}  // namespace

namespace detail {

void guarded(const char* what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    g_warning("%s failed: %s", what, e.what());
  } catch (...) {
    g_warning("%s failed", what);
  }
}

void post_main(std::function<void()> fn) {
  // An idle source, not g_main_context_invoke: that one runs the function at once when the
  // caller already is the main thread.
  auto* boxed = new std::function<void()>(std::move(fn));
  const auto source = sys::adopt(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source.get(),
      [](gpointer data) -> gboolean {
        guarded("main-thread task", *static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source.get(), nullptr);
}

std::string exe_dir() {
  const auto& exe = sys::own_executable();
  return exe ? exe->parent_path().string() : std::string{};
}

std::shared_ptr<Core> core_of(const AppHandle& app) {
  return app.core_;
}

void Core::dispatch_run_event(RunEvent& event) {
  AppHandle app = handle();
  for (auto& plugin : plugins) {
    if (plugin.on_run_event) guarded("plug-in run event", [&] { plugin.on_run_event(app, event); });
  }
  if (run_callback) guarded("run event callback", [&] { run_callback(app, event); });
}

void Core::dispatch_window_event(WindowEvent& event) {
  if (window_hook) guarded("window event hook", [&] { window_hook(event); });
  if (WindowEntry* entry = find(event.window)) {
    // Listeners may add listeners; iterate over a copy.
    auto listeners = entry->listeners;
    for (auto& listener : listeners) guarded("window event listener", [&] { listener(event); });
  }
}

void Core::exit_requested(int code) {
  RunEvent event{RunEvent::Kind::ExitRequested, {}, code, false};
  dispatch_run_event(event);
  if (event.prevent_exit || quit_called) return;
  quit_called = true;
  exit_code = code;
  if (loop_running) gtk_main_quit();
}

}  // namespace detail

// ---- AppHandle: application-wide parts ----

AppHandle::AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

const Context& AppHandle::context() const {
  return core_->context;
}

std::optional<WindowConfig> AppHandle::window_config(const std::string& label) const {
  for (const auto& w : core_->context.windows) {
    if (w.label == label) return w;
  }
  return std::nullopt;
}

bool AppHandle::on_main_thread() {
  return main_thread_id.load() == std::this_thread::get_id();
}

void AppHandle::run_on_main(std::function<void()> fn) const {
  if (on_main_thread()) {
    detail::guarded("main-thread task", fn);
  } else {
    detail::post_main(std::move(fn));
  }
}

void AppHandle::request_exit(int code) const {
  auto core = core_;
  // Always deferred, so a caller on the main thread never re-enters its own run event.
  detail::post_main([core, code] { core->exit_requested(code); });
}

std::string AppHandle::resource_dir() const {
  const std::string dir = detail::exe_dir();
  const std::string installed = dir + "/../share/" + core_->context.identity.identifier;
  if (g_file_test(installed.c_str(), G_FILE_TEST_IS_DIR)) return installed;
  // Build tree: resources staged beside the per-component output folders.
  const std::string staged = dir + "/..";
  if (g_file_test((staged + "/resources").c_str(), G_FILE_TEST_IS_DIR)) return staged;
  return dir;
}

std::optional<std::string> AppHandle::install_prefix() const {
  // The executable's path has no links or dots in it ("/proc/self/exe"): its folder's parent is
  // the text before the last slash. A build tree keeps the program elsewhere than in a "bin"
  // folder, though the tests stage resources beside it as an install folder holds them.
  const std::string dir = detail::exe_dir();
  const auto slash = dir.rfind('/');
  if (slash == std::string::npos || dir.substr(slash + 1) != "bin") return std::nullopt;
  const std::string prefix = dir.substr(0, slash);
  const std::string share = prefix + "/share/" + core_->context.identity.identifier;
  if (!g_file_test(share.c_str(), G_FILE_TEST_IS_DIR)) return std::nullopt;
  return prefix.empty() ? "/" : prefix;
}

namespace {

// The app's icon file under "<root>/share/icons/hicolor", the largest form first.
std::optional<std::string> hicolor_icon_file(const std::string& root, const std::string& name) {
  const std::pair<const char*, const char*> forms[] = {
      {"scalable", "svg"}, {"512x512", "png"}, {"256x256", "png"}, {"128x128", "png"}, {"48x48", "png"}};
  for (const auto& [size, type] : forms) {
    const std::string path = fmt::format("{}/share/icons/hicolor/{}/apps/{}.{}", root, size, name, type);
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) return path;
  }
  return std::nullopt;
}

}  // namespace

std::string AppHandle::desktop_icon() const {
  const std::string& name = core_->context.identity.identifier;
  if (const auto prefix = install_prefix()) return hicolor_icon_file(*prefix, name).value_or(name);
  // A build tree stages the icon beside its program as an install folder holds it. A name
  // reaches only servers that look in an icon theme (and finds there whatever icon an install
  // left); the file is shown by every server.
  const std::string dir = detail::exe_dir();
  return hicolor_icon_file(dir.substr(0, dir.rfind('/')), name).value_or(name);
}

std::string AppHandle::config_dir() const {
  return std::string(g_get_user_config_dir()) + "/" + core_->context.identity.identifier;
}

std::string AppHandle::cache_dir() const {
  return std::string(g_get_user_cache_dir()) + "/" + core_->context.identity.identifier;
}

// ---- Builder ----

Builder::Builder() : core_(std::make_shared<detail::Core>()) {
  core_->self = core_;
}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::on_window_event(std::function<void(WindowEvent&)> fn) {
  core_->window_hook = std::move(fn);
  return *this;
}
Builder& Builder::on_page_load(std::function<void(const PageLoadEvent&)> fn) {
  core_->page_load_hook = std::move(fn);
  return *this;
}
Builder& Builder::on_display_lost(std::function<void()> fn) {
  core_->display_failure_hooks.lost = std::move(fn);
  return *this;
}
Builder& Builder::on_display_connection_broken(std::function<void()> fn) {
  core_->display_failure_hooks.connection_broken = std::move(fn);
  return *this;
}
Builder& Builder::plugin(Plugin plugin) {
  core_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  core_->handler = std::move(handler);
  return *this;
}
Builder& Builder::setup(std::function<std::expected<void, std::string>(AppHandle&)> fn) {
  core_->setup = std::move(fn);
  return *this;
}

std::expected<App, std::string> Builder::build(Context context) && {
  auto core = std::move(core_);
  core->context = std::move(context);
  core->grants = Grants(core->context);
  // Large arguments are read two at a time (one window's never waits for another's); heavy
  // operations run on a few threads, the windows' in turn and beside each other, each window's
  // in call order until one stalls; the events pages send go apart, each window's in order.
  core->argument_readers = std::make_shared<detail::WorkQueue>(
      "shell-arguments", detail::WorkQueue::Limits{
                             .threads = 2, .max_waiting = MAX_WAITING_CALLS, .per_owner = MAX_WAITING_CALLS});
  core->heavy_operations = std::make_shared<detail::WorkQueue>(
      "shell-heavy", detail::WorkQueue::Limits{.threads = 3,
                                               .max_waiting = MAX_WAITING_CALLS,
                                               .per_owner = MAX_HEAVY_CALLS_PER_WINDOW,
                                               .per_owner_bytes = MAX_HEAVY_BYTES_PER_WINDOW,
                                               .deadline = heavy_task_deadline.load(),
                                               .stall_after = HEAVY_TASK_STALL,
                                               .max_wait = HEAVY_TASK_DEADLINE});
  core->page_events = std::make_shared<detail::WorkQueue>(
      "shell-events", detail::WorkQueue::Limits{.threads = 1,
                                                .max_waiting = MAX_WAITING_CALLS,
                                                .per_owner = MAX_HEAVY_CALLS_PER_WINDOW,
                                                .per_owner_bytes = MAX_HEAVY_BYTES_PER_WINDOW,
                                                .deadline = heavy_task_deadline.load()});
  main_thread_id.store(std::this_thread::get_id());

  if (!core->context.identity.identifier.empty()) g_set_prgname(core->context.identity.identifier.c_str());
  if (!core->context.identity.product_name.empty())
    g_set_application_name(core->context.identity.product_name.c_str());

  const char* display = g_getenv("DISPLAY");
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0'))
    return std::unexpected(std::string("no display: neither DISPLAY nor WAYLAND_DISPLAY is set"));
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(fmt::format("cannot open display {}", display ? display : wayland));
  detail::install_display_failure_hooks(std::move(core->display_failure_hooks));

  // The windows' class (WM_CLASS, both its parts) is the identifier, as the desktop entries'
  // StartupWMClass names it: task lists match windows to their entry by it. (GTK's start makes
  // the second part from the program name with a capital first letter.)
  if (!core->context.identity.identifier.empty())
    gdk_set_program_class(core->context.identity.identifier.c_str());
  if (!core->context.default_window_icon_png.empty()) {
    auto icon = detail::decode_png(core->context.default_window_icon_png);
    if (!icon) return std::unexpected(fmt::format("the default window icon: {}", icon.error()));
    gtk_window_set_default_icon(icon->get());
  }

  TRY(detail::init_web_context(*core));

  AppHandle app(core);
  for (auto& plugin : core->plugins) {
    if (!plugin.on_build) continue;
    auto result = plugin.on_build(app);
    if (!result) return std::unexpected(fmt::format("plug-in {}: {}", plugin.name, result.error()));
  }
  return App(core);
}

// ---- App ----

App::App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

AppHandle App::handle() const {
  return AppHandle(core_);
}

int App::run(std::function<void(AppHandle&, RunEvent&)> on_run_event) {
  core_->run_callback = std::move(on_run_event);
  AppHandle app(core_);
  for (const auto& config : core_->context.windows) {
    if (!config.create) continue;
    if (auto created = app.create_window(config); !created) {
      std::fprintf(stderr, "Failed to setup app: %s\n", created.error().c_str());
      return 1;
    }
  }
  if (core_->setup) {
    std::expected<void, std::string> result;
    try {
      result = core_->setup(app);
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
    if (!result) {
      std::fprintf(stderr, "Failed to setup app: %s\n", result.error().c_str());
      std::fflush(stderr);
      return 1;
    }
  }
  // Hidden windows wait for the first visible page, but not for ever.
  std::weak_ptr<detail::Core> weak = core_;
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 3,
      [](gpointer data) -> gboolean {
        if (auto core = static_cast<std::weak_ptr<detail::Core>*>(data)->lock())
          core->load_waiting_pages(true);
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<detail::Core>(weak),
      [](gpointer data) { delete static_cast<std::weak_ptr<detail::Core>*>(data); });
  RunEvent ready{RunEvent::Kind::Ready};
  core_->dispatch_run_event(ready);
  // An exit asked for during setup is delivered first; it may end the app before the loop.
  for (int i = 0; i < 100 && !core_->quit_called && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  if (!core_->quit_called) {
    core_->loop_running = true;
    gtk_main();
    core_->loop_running = false;
  }
  // Let work already handed to the main thread finish; later calls answer at once.
  core_->closed.store(true);
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  RunEvent exit{RunEvent::Kind::Exit, {}, core_->exit_code};
  core_->dispatch_run_event(exit);
  return core_->exit_code;
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_heavy_task_deadline(std::chrono::milliseconds deadline) {
  heavy_task_deadline.store(deadline);
}
}  // namespace testing
#endif

}  // namespace shell
