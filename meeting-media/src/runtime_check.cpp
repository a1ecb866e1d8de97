/*
 * Checks that the media stack works without opening a capture device, and reports the outcome as
 * JSON. check starts the media library, loads and describes each required factory, then sends a
 * short silent buffer through the real pipeline into a temporary archive and exports it. The first
 * failure ends the check, so a report exists only when all steps passed. run joins check to
 * encode_report.
 */
#include "runtime_check.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "base/gobject_ref.hpp"
#include "base/temp_folders.hpp"
#include "base/try.hpp"
#include "capture/gst.hpp"
#include "capture/pipeline.hpp"
#include "protocol.hpp"

namespace runtime_check {
namespace {

namespace fs = std::filesystem;

// At 48000 frames a second this is 0.1 s, which must agree with the 100 ms buffer duration set in
// smoke_recording.
constexpr std::uint64_t SMOKE_FRAMES = 4800;

// The smoke recording's private temporary folder, removed with everything in it when the check
// ends. A check that was killed (the desktop program quit during its pre-warm) leaves its folder;
// the next check removes it.
constexpr std::string_view CHECK_FOLDER_PREFIX = "tovrane-runtime-check.";

// Leftovers go first, before this run's own folder exists. The caller must hold the returned
// object for as long as it uses the path.
mm::Result<temp_folders::LockedFolder> make_check_folder() {
  temp_folders::remove_leftovers(CHECK_FOLDER_PREFIX);
  auto folder = temp_folders::LockedFolder::create(CHECK_FOLDER_PREFIX);
  if (!folder) return mm::fail(std::move(folder.error()));
  return std::move(*folder);
}

std::string utf8_or_replaced(const char* text) {
  if (!text) return {};
  // The return copies the text into a std::string before g_autofree releases this buffer.
  g_autofree gchar* valid = g_utf8_make_valid(text, -1);
  return valid;
}

mm::Result<Factory> describe(const std::string& name) {
  g_autoptr(GstElementFactory) factory = gst_element_factory_find(name.c_str());
  if (!factory) return mm::fail(fmt::format("Missing media factory: {}", name));
  // Finding a factory only consults the registry; loading it brings in the plugin itself, so a
  // plugin that is listed but cannot load is caught here. The plugin is then asked of the loaded
  // feature.
  g_autoptr(GstPluginFeature) loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory));
  if (!loaded) return mm::fail("Failed to load plugin feature");
  g_autoptr(GstPlugin) plugin = gst_plugin_feature_get_plugin(loaded);
  if (!plugin) return mm::fail("Factory has no plugin");
  const gchar* filename = gst_plugin_get_filename(plugin);
  if (!filename) return mm::fail("Plugin has no runtime file");
  return Factory{name, gst_plugin_get_name(plugin), gst_plugin_get_license(plugin),
                 gst_plugin_get_version(plugin), utf8_or_replaced(filename)};
}

mm::Result<std::uint64_t> smoke_recording(const fs::path& folder) {
  sys::Ref<GstElement> source(gst_element_factory_make("appsrc", nullptr));
  if (!source) return mm::fail("Missing media factory: appsrc");
  // A new element carries a floating reference. Sinking it gives this function its own, so
  // `source` can still be used for pushing after the graph has taken the element.
  gst_object_ref_sink(source.get());
  g_object_set(source.get(), "caps", pipeline::mono_caps(48000).get(), "format", GST_FORMAT_TIME, nullptr);

  const fs::path root = folder / "archive";
  std::error_code error;
  fs::create_directory(root, error);
  if (error) return mm::fail(mm::Error::from_errno(error.value()));
  // Sets the mode to owner-only outright, whatever the umask left, before the archive opens the
  // folder.
  fs::permissions(root, fs::perms::owner_all, error);
  if (error) return mm::fail(mm::Error::from_errno(error.value()));
  auto archive = TRY(archive::Archive::recover(root));

  // The archive moves into the graph here and comes back as finished.archive once the graph has
  // been finished.
  auto graph = TRY_CONTEXT(pipeline::MediaPipeline::create(std::move(archive), source.get(), nullptr),
                           "Constructing packaged smoke graph");
  TRY_CONTEXT(graph.start(), "Starting packaged smoke graph");

  // Two bytes a frame, so 9600 bytes, all set to zero for silence.
  sys::Ref<GstBuffer> buffer(gst_buffer_new_allocate(nullptr, SMOKE_FRAMES * 2, nullptr));
  if (!buffer || !gst_buffer_is_writable(buffer.get())) return mm::fail("Smoke buffer is not writable");
  gst_buffer_memset(buffer.get(), 0, 0, SMOKE_FRAMES * 2);
  GST_BUFFER_PTS(buffer.get()) = 0;
  GST_BUFFER_DURATION(buffer.get()) = 100 * GST_MSECOND;
  GstAppSrc* input = GST_APP_SRC(source.get());
  // The push takes over the buffer's reference even when it fails, hence release() rather than
  // get().
  if (GstFlowReturn flow = gst_app_src_push_buffer(input, buffer.release()); flow != GST_FLOW_OK)
    return mm::fail(gst_flow_get_name(flow));
  // Tells the elements downstream that no more data follows, so they can drain what they hold
  // before the graph is finished.
  if (GstFlowReturn flow = gst_app_src_end_of_stream(input); flow != GST_FLOW_OK)
    return mm::fail(gst_flow_get_name(flow));

  auto finished =
      TRY_CONTEXT(pipeline::MediaPipeline::finish_with_seal_timing(std::move(graph), std::chrono::seconds(5)),
                  "Finalizing packaged smoke graph");
  const auto receipt =
      TRY_CONTEXT(finished.archive.export_to(folder / "smoke.wav"), "Exporting packaged smoke archive");
  // The count must match exactly: a lost frame, an added one or an unfinished fragment fails the
  // check.
  if (receipt.frames != SMOKE_FRAMES || receipt.unsealed_fragments != 0)
    return mm::fail("Packaged graph did not archive the complete synthetic input");
  return receipt.frames;
}

}  // namespace

// Built once on first use and kept until the program ends, so the reference stays valid. The order
// is also that of the report, and the first factory that fails is the one named.
const std::vector<std::string>& required_factories() {
  static const std::vector<std::string> names = {
      "appsrc",    "appsink",       "tee",    "queue",        "identity",  "capsfilter", "audioconvert",
      "audiorate", "audioresample", "wavenc", "splitmuxsink", "webrtcdsp", "level",      "pulsesrc"};
  return names;
}

mm::Result<RuntimeReport> check() {
  // Must come before the factory lookups, which need an initialised media library.
  TRY(pipeline::init_media());
  RuntimeReport report;
  for (const auto& name : required_factories()) report.factories.push_back(TRY(describe(name)));
  // Held in a local so that the folder outlives the recording; by the time it is removed,
  // smoke_recording has returned and let go of its graph and archive.
  const auto folder = TRY(make_check_folder());
  report.synthetic_archive_frames = TRY(smoke_recording(folder.path()));
  return report;
}

// capture_started is a fixed false: pulsesrc is loaded and described, but no element is made from
// it here.
std::string encode_report(const RuntimeReport& report) {
  using worker::quote;
  std::string out = fmt::format(
      "{{\"protocol\":{},\"platform\":\"linux\",\"architecture\":\"x86_64\",\"capture_started\":false,"
      "\"synthetic_archive_frames\":{},\"factories\":[",
      worker::PROTOCOL_VERSION, report.synthetic_archive_frames);
  for (std::size_t i = 0; i < report.factories.size(); ++i) {
    const auto& f = report.factories[i];
    if (i) out += ',';
    out +=
        fmt::format("{{\"factory\":{},\"plugin\":{},\"license\":{},\"version\":{},\"filename\":{}}}",
                    quote(f.factory), quote(f.plugin), quote(f.license), quote(f.version), quote(f.filename));
  }
  out += "]}";
  return out;
}

mm::Result<std::string> run() {
  return encode_report(TRY(check()));
}

}  // namespace runtime_check
