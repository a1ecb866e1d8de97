#include "capture/sources/sources.hpp"

#include <fmt/format.h>

#include "base/startup.hpp"
#include "base/try.hpp"
#include "capture/gst.hpp"
#include "capture/sources/pulse.hpp"

namespace sources {
namespace {

constexpr const char* SOURCE_FACTORY = "pulsesrc";

}  // namespace

Sources::Sources() = default;
Sources::Sources(Sources&&) noexcept = default;
Sources& Sources::operator=(Sources&&) noexcept = default;
Sources::~Sources() {
  // Element references first, then the stand-ins, then the tap.
  microphone.reset();
  system.reset();
  microphone_stand_in.reset();
  system_stand_in.reset();
  release_system();
}

mm::Result<sys::Ref<GstElement>> factory() {
  sys::Ref<GstElement> element(gst_element_factory_make(SOURCE_FACTORY, nullptr));
  if (!element)
    return mm::fail(mm::Error(fmt::format("no element factory {}", SOURCE_FACTORY))
                        .context(fmt::format("Required capture plugin is unavailable: {}", SOURCE_FACTORY)));
  gst_object_ref_sink(element.get());
  // g_object_set is variadic, so the 64-bit property needs a 64-bit argument; the cast provides
  // it. The value is in microseconds.
  g_object_set(element.get(), "provide-clock", TRUE, "buffer-time", static_cast<gint64>(1000000), nullptr);
  return element;
}

mm::Result<Sources> Sources::factories(bool with_system) {
  TRY(pipeline::init_media());
  startup::stage(startup::stages::GST_INIT_DONE);
  Sources sources;
  auto make = [&](bool system, sys::Ref<GstElement>& slot) -> mm::Result<void> {
    if (auto stand_in_source = TRY(stand_in(system))) {
      slot.reset(GST_ELEMENT(gst_object_ref(stand_in_source->element())));
      (system ? sources.system_stand_in : sources.microphone_stand_in) = std::move(stand_in_source);
      return {};
    }
    slot = TRY(factory());
    return {};
  };
  TRY(make(false, sources.microphone));
  if (with_system) TRY(make(true, sources.system));
  startup::stage(startup::stages::FACTORIES_BUILT);
  return sources;
}

mm::Result<void> Sources::activate_devices() {
  if (!system) return {};
  if (system_stand_in) {
    tap = SystemTap{"scripted"};
    return {};
  }
  // On failure the function returns here, and a tap held before stays as it was.
  auto monitor = TRY_CONTEXT(pulse::default_sink_monitor(), "System audio output is unavailable");
  g_object_set(system.get(), "device", monitor.c_str(), nullptr);
  tap = SystemTap{std::move(monitor)};
  return {};
}

void Sources::release_system() {
  tap.reset();
}

std::optional<std::string> Sources::missing_system_device() {
  if (!system) return std::nullopt;
  if (system_stand_in) {
    if (system_stand_in->device_present()) return std::nullopt;
    return std::string("Scripted system device not found");
  }
  if (!tap) return std::string("System audio device not chosen");
  // A failed query counts as a missing device too, with its cause in brackets.
  auto exists = pulse::source_exists(tap->device);
  if (exists && *exists) return std::nullopt;
  if (!exists) return fmt::format("Audio device not found: {} ({})", tap->device, exists.error().full());
  return fmt::format("Audio device not found: {}", tap->device);
}

}  // namespace sources
