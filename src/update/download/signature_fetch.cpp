#include "update/download/signature_fetch.hpp"

#include <fmt/format.h>

#include "base/private_files.hpp"
#include "core/http_client.hpp"
#include "update/config.hpp"
#include "update/download/download_commands.hpp"
#include "update/download/download_files.hpp"
#include "update/download/github_auth.hpp"
#include "update/signature.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

// A signature is 64 bytes; a longer answer is not one.
constexpr std::size_t SIGNATURE_BODY_LIMIT = 4096;

SignatureFetchError failure(std::string text, bool missing = false) {
  return {fmt::format("Failed to fetch signature: {}", text), missing};
}

std::expected<void, SignatureFetchError> save(const fs::path& path, const std::string& bytes) {
  if (auto written = private_files::write_private_file(path, bytes); !written)
    return std::unexpected(failure(written.error().message));
  return {};
}

}  // namespace

std::string signature_url_for(const std::string& url) {
  const auto end = url.find_first_of("?#");
  if (end == std::string::npos) return url + ".sig";
  return url.substr(0, end) + ".sig" + url.substr(end);
}

std::expected<void, SignatureFetchError> fetch_installer_signature(const fs::path& installer) {
  const fs::path target = signature_path_for(installer);
  std::error_code ec;
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) return {};

  auto record = private_files::read_file_nofollow(resume_record_path(installer), 64 * 1024);
  if (!record) return std::unexpected(failure("the download's address is not known", true));
  auto meta = parse_meta(*record);
  // The address is checked as the download's was: only the release origins are asked.
  if (!meta || !is_allowed_download_url(meta->url))
    return std::unexpected(failure("the download's address is not known", true));

  const UpdateConfig cfg = config();
  auto client =
      http::Client::create(client_options(cfg, cfg.timings.download_connect, cfg.timings.check_request));
  if (!client) return std::unexpected(failure(client.error()));
  http::Request request;
  request.url = signature_url_for(meta->url);
  with_github_auth(request.headers, request.url);
  auto exchange = (*client)->send(request);
  if (!exchange) return std::unexpected(failure(exchange.error()));
  const auto limit = http::Clock::now() + cfg.timings.check_request;
  if ((*exchange)->await_headers(limit) != http::Wait::ready)
    return std::unexpected(
        failure((*exchange)->failure().text.empty() ? "no answer" : (*exchange)->failure().text));
  const long status = (*exchange)->response().status;
  if (status != 200)
    return std::unexpected(failure(fmt::format("HTTP {}", status), status >= 400 && status < 500));
  std::string body;
  if ((*exchange)->read_body(limit, body, SIGNATURE_BODY_LIMIT) != http::Wait::ready) {
    const std::string why = (*exchange)->failure().text.empty() ? "no answer" : (*exchange)->failure().text;
    return std::unexpected(failure(why, why.find("too large") != std::string::npos));
  }
  return save(target, body);
}

}  // namespace update
