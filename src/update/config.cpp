/*
 * Keeps one process-wide updater configuration behind a mutex, filled from compiled-in values on
 * first use, and hands out copies, so a caller's record stays consistent even if a test build
 * replaces the shared one.
 */
#include "update/config.hpp"

#include "base/poison_mutex.hpp"
#include "core/region.hpp"

namespace update {
namespace {

panic_guard::Mutex<UpdateConfig>& slot() {
  static panic_guard::Mutex<UpdateConfig> config(built_in_config());
  return config;
}

}  // namespace

UpdateConfig built_in_config() {
  UpdateConfig c;
  c.china_base = "https://download.tovrane.cn";
  c.bucket_base = "https://releases.tovrane.app";
  c.api_base = "https://api.github.com";
  c.web_base = "https://github.com";
  c.auth_domain = "github.com";
  c.region = std::string(region::BUILD_DEFAULT_REGION);
  return c;
}

UpdateConfig config() {
  // The lock guard is a temporary that lives to the end of this statement, so the copy is complete
  // before the lock is released.
  return *panic_guard::lock_recovered(slot(), "read update configuration");
}

http::ClientOptions client_options(const UpdateConfig& config, std::chrono::milliseconds connect,
                                   std::chrono::milliseconds total) {
  return {.connect = connect,
          .total = total,
          .user_agent = "Tovrane-App",
          .ca_file = config.ca_file,
          .resolve = config.resolve};
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_config(UpdateConfig config) {
  *panic_guard::lock_recovered(slot(), "set update configuration") = std::move(config);
}
}  // namespace testing
#endif

}  // namespace update
