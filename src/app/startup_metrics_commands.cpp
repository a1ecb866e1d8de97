/*
 * Gives the pages the stored metrics text unparsed, lets them delete that file, and builds a JSON
 * object from the in-memory timeline. Clearing the file leaves the timeline as it is.
 */
#include "app/startup_metrics_commands.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/private_files.hpp"
#include "core/startup_metrics.hpp"
#include "core/storage.hpp"
#include "common/try.hpp"

namespace startup_metrics_commands {
namespace {
std::filesystem::path metrics_path() {
  return storage::get_data_dir() / "startup_metrics.json";
}
}  // namespace

std::expected<std::optional<std::string>, std::string> read_startup_metrics() {
  auto text = private_files::read_text_if_present(metrics_path());
  if (!text) return std::unexpected(fmt::format("Failed to read startup metrics: {}", text.error()));
  // An absent file passes through as an empty optional, which keeps it distinct from a read error.
  return std::move(*text);
}

std::expected<void, std::string> clear_startup_metrics() {
  std::error_code ec;
  std::filesystem::remove(metrics_path(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(fmt::format("Failed to clear startup metrics: {}", ec.message()));
  }
  return {};
}

std::expected<nlohmann::ordered_json, std::string> read_startup_timeline() {
  auto snapshot = TRY(startup_metrics::read_timeline());
  nlohmann::ordered_json out;
  // An ordered_json object keeps insertion order, so these assignments also fix the order of the
  // keys in the output.
  out["launchAtMs"] = snapshot.launch_at_ms;
  out["stages"] = std::move(snapshot.stages);
  out["startupId"] = std::move(snapshot.startup_id);
  return out;
}

}  // namespace startup_metrics_commands
