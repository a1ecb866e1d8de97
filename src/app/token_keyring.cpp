#include "app/token_keyring.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/logging.hpp"
#include "common/gobject_ref.hpp"
#include "base/threads.hpp"

// A Secret Service proxy that never shows a prompt. The service only ever asks the user through
// a prompt object that the client must call; this proxy dismisses every such object unseen and
// fails the operation instead, so neither a new keyring nor an unlock can ever be asked for.
struct TovraneQuietService {
  SecretService parent;
};
struct TovraneQuietServiceClass {
  SecretServiceClass parent_class;
};

G_DEFINE_TYPE(TovraneQuietService, tovrane_quiet_service, SECRET_TYPE_SERVICE)

namespace {

constexpr const char* PROMPT_REFUSED = "the Secret Service asked for a prompt";

GQuark refused_quark() {
  return g_quark_from_static_string("tovrane-token-keyring");
}

void dismiss(SecretPrompt* prompt) {
  g_dbus_proxy_call(G_DBUS_PROXY(prompt), "Dismiss", nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr,
                    nullptr, nullptr);
}

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt* prompt, GCancellable*, const GVariantType*,
                             GError** error) {
  dismiss(prompt);
  g_set_error_literal(error, refused_quark(), 1, PROMPT_REFUSED);
  return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType*, GCancellable*,
                         GAsyncReadyCallback callback, gpointer user_data) {
  dismiss(prompt);
  g_task_report_new_error(self, callback, user_data, reinterpret_cast<gpointer>(&refuse_prompt_async),
                          refused_quark(), 1, "%s", PROMPT_REFUSED);
}

GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

}  // namespace

static void tovrane_quiet_service_init(TovraneQuietService*) {}

static void tovrane_quiet_service_class_init(TovraneQuietServiceClass* klass) {
  SecretServiceClass* service = SECRET_SERVICE_CLASS(klass);
  service->prompt_sync = refuse_prompt_sync;
  service->prompt_async = refuse_prompt_async;
  service->prompt_finish = refuse_prompt_finish;
}

namespace token::keyring {
namespace {

// The item of one app root in the Secret Service: regions and home folders never share one.
const SecretSchema* token_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};  // the attribute list ends at the first unnamed entry
    s.name = "com.tovrane.app.Token";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"app_root", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};

// An error the caller does not need: every failure means "not through the Secret Service".
struct IgnoredError {
  GError* error = nullptr;
  ~IgnoredError() { g_clear_error(&error); }
  GError** out() {
    g_clear_error(&error);
    return &error;
  }
};

sys::Ref<GHashTable> attributes_of(const std::filesystem::path& root) {
  auto table = sys::adopt(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("app_root"), g_strdup(root.c_str()));
  return table;
}

sys::Ref<SecretService> open_service(GCancellable* cancellable) {
  IgnoredError error;
  return sys::adopt(secret_service_open_sync(tovrane_quiet_service_get_type(), nullptr,
                                             SECRET_SERVICE_OPEN_SESSION, cancellable, error.out()));
}

bool store_now(const std::filesystem::path& root, const std::string& secret, GCancellable* cancellable) {
  auto service = open_service(cancellable);
  if (!service) return false;
  IgnoredError error;
  // Only an existing, unlocked default collection takes the item: creating a collection or
  // unlocking one would ask the user.
  auto collection = sys::adopt(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, error.out()));
  if (!collection || secret_collection_get_locked(collection.get())) return false;
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  auto attributes = attributes_of(root);
  auto item = sys::adopt(secret_item_create_sync(collection.get(), token_schema(), attributes.get(),
                                                 "Tovrane login token", value.get(),
                                                 SECRET_ITEM_CREATE_REPLACE, cancellable, error.out()));
  return item != nullptr;
}

std::optional<std::string> lookup_now(const std::filesystem::path& root, GCancellable* cancellable) {
  auto service = open_service(cancellable);
  if (!service) return std::nullopt;
  IgnoredError error;
  auto attributes = attributes_of(root);
  // No SECRET_SEARCH_UNLOCK: locked items come back without their secret.
  std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
      service.get(), token_schema(), attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), cancellable,
      error.out()));
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(SECRET_ITEM(node->data)));
    if (!value) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
  }
  return std::nullopt;
}

void clear_now(const std::filesystem::path& root, GCancellable* cancellable) {
  auto service = open_service(cancellable);
  if (!service) return;
  IgnoredError error;
  auto attributes = attributes_of(root);
  (void)secret_service_clear_sync(service.get(), token_schema(), attributes.get(), cancellable, error.out());
}

std::atomic<long long> answer_bound_ms{ANSWER_BOUND.count()};

// Set once the service failed to answer in time: it is not asked again in this run, so a
// stalled service costs the window one wait at most.
std::atomic<bool> gave_up{false};

// Runs `job` on a worker thread and waits for its answer at most ANSWER_BOUND (in test builds,
// what a test set). None when the
// job could not start, failed, or did not answer in time (it is then cancelled and left to end
// on its own).
template <class T>
std::optional<T> ask(const char* what, std::function<T(GCancellable*)> job) {
  if (gave_up.load()) return std::nullopt;
  struct Pending {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    std::optional<T> value;
  };
  auto pending = std::make_shared<Pending>();
  // Shared with the worker, which may outlive this call after a time-out.
  std::shared_ptr<GCancellable> cancellable = sys::adopt(g_cancellable_new());
  auto worker = threads::spawn_thread("secret service", [pending, cancellable, job = std::move(job)]() {
    // Answers also when the job fails, so the caller never waits out the bound for nothing.
    struct Answer {
      Pending& pending;
      std::optional<T> value;
      ~Answer() {
        std::lock_guard lock(pending.lock);
        pending.value = std::move(value);
        pending.done = true;
        pending.answered.notify_all();
      }
    } answer{*pending, std::nullopt};
    answer.value = job(cancellable.get());
  });
  if (!worker) return std::nullopt;
  std::unique_lock lock(pending->lock);
  const std::chrono::milliseconds bound(answer_bound_ms.load());
  if (pending->answered.wait_for(lock, bound, [&] { return pending->done; })) {
    return std::move(pending->value);
  }
  lock.unlock();
  g_cancellable_cancel(cancellable.get());
  gave_up.store(true);
  logging::get("token")->warn(
      "[TokenFile] The Secret Service did not answer {} within {} ms; using the token file", what,
      bound.count());
  return std::nullopt;
}

}  // namespace

bool store(const std::filesystem::path& root, std::string_view secret) {
  return ask<bool>("a store", [root, secret = std::string(secret)](
                                  GCancellable* cancellable) { return store_now(root, secret, cancellable); })
      .value_or(false);
}

std::optional<std::string> lookup(const std::filesystem::path& root) {
  auto found = ask<std::optional<std::string>>(
      "a lookup", [root](GCancellable* cancellable) { return lookup_now(root, cancellable); });
  if (!found) return std::nullopt;
  return std::move(*found);
}

void clear(const std::filesystem::path& root) {
  (void)ask<bool>("a removal", [root](GCancellable* cancellable) {
    clear_now(root, cancellable);
    return true;
  });
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_answer_bound(std::chrono::milliseconds bound) {
  answer_bound_ms.store(bound.count());
}
}  // namespace testing
#endif

}  // namespace token::keyring
