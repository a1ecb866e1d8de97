#include "capture/sources/sources.hpp"

#include "capture/gst.hpp"
#include "capture/sources/pulse.hpp"
#include "capture/sources/scripted.hpp"
#include "base/startup.hpp"

namespace sources {

namespace {
constexpr const char* SOURCE_FACTORY = "pulsesrc";

#ifdef TOVRANE_TEST_BUILD
// Test builds: a track whose script variable is set records the scripted source instead.
mm::Result<std::unique_ptr<scripted::Feeder>> scripted_source(bool system) {
  auto text = scripted::script_for(system);
  if (!text) return std::unique_ptr<scripted::Feeder>();
  auto script = scripted::parse(*text);
  if (!script) return std::unexpected(script.error());
  auto feeder = std::make_unique<scripted::Feeder>(*script);
  if (!feeder->element())
    return mm::fail(mm::Error("could not create element appsrc").context("Required capture plugin is unavailable: appsrc"));
  return feeder;
}
#endif
}  // namespace

Sources::Sources() = default;
Sources::Sources(Sources&&) noexcept = default;
Sources& Sources::operator=(Sources&&) noexcept = default;
Sources::~Sources() {
  // Element references first, then the tap.
  microphone.reset();
  system.reset();
#ifdef TOVRANE_TEST_BUILD
  microphone_script.reset();
  system_script.reset();
#endif
  release_system();
}

mm::Result<mm::Ref<GstElement>> factory() {
  mm::Ref<GstElement> element(gst_element_factory_make(SOURCE_FACTORY, nullptr));
  if (!element)
    return mm::fail(mm::Error(fmt::format("no element factory {}", SOURCE_FACTORY))
                        .context(fmt::format("Required capture plugin is unavailable: {}", SOURCE_FACTORY)));
  gst_object_ref_sink(element.get());
  g_object_set(element.get(), "provide-clock", TRUE, "buffer-time", static_cast<gint64>(1000000), nullptr);
  return element;
}

mm::Result<Sources> Sources::factories(bool with_system) {
  if (auto ok = pipeline::init_media(); !ok) return std::unexpected(ok.error());
  startup::stage(startup::stages::gst_init_done);
  Sources sources;
  auto make = [&](bool system, mm::Ref<GstElement>& slot) -> mm::Result<void> {
#ifdef TOVRANE_TEST_BUILD
    auto script = scripted_source(system);
    if (!script) return std::unexpected(script.error());
    if (*script) {
      slot.reset(GST_ELEMENT(gst_object_ref((*script)->element())));
      (system ? sources.system_script : sources.microphone_script) = std::move(*script);
      return {};
    }
#else
    (void)system;
#endif
    auto element = factory();
    if (!element) return std::unexpected(element.error());
    slot = std::move(*element);
    return {};
  };
  if (auto ok = make(false, sources.microphone); !ok) return std::unexpected(ok.error());
  if (with_system) {
    if (auto ok = make(true, sources.system); !ok) return std::unexpected(ok.error());
  }
  startup::stage(startup::stages::factories_built);
  return sources;
}

mm::Result<void> Sources::activate_devices() {
  if (!system) return {};
#ifdef TOVRANE_TEST_BUILD
  if (system_script) {
    tap = SystemTap{"scripted"};
    return {};
  }
#endif
  auto monitor = pulse::default_sink_monitor();
  if (!monitor) return mm::fail(mm::Error(monitor.error()).context("System audio output is unavailable"));
  g_object_set(system.get(), "device", monitor->c_str(), nullptr);
  tap = SystemTap{*monitor};
  return {};
}

void Sources::release_system() { tap.reset(); }

std::optional<std::string> Sources::missing_system_device() {
  if (!system) return std::nullopt;
#ifdef TOVRANE_TEST_BUILD
  if (system_script) {
    if (system_script->device_present()) return std::nullopt;
    return std::string("Scripted system device not found");
  }
#endif
  if (!tap) return std::string("System audio device not chosen");
  auto exists = pulse::source_exists(tap->device);
  if (exists && *exists) return std::nullopt;
  if (!exists) return fmt::format("Audio device not found: {} ({})", tap->device, exists.error());
  return fmt::format("Audio device not found: {}", tap->device);
}

}  // namespace sources
