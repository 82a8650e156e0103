#include "platform/linux/secret_keystore.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/text.h"

namespace murmurly::platform {

namespace {

struct SchemaUnref {
  void operator()(SecretSchema* schema) const { secret_schema_unref(schema); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Schema = std::unique_ptr<SecretSchema, SchemaUnref>;
using Value = std::unique_ptr<SecretValue, ValueUnref>;
using Error = std::unique_ptr<GError, ErrorFree>;

// How long an operation may wait for the keyring: a locked keyring asks its
// user for the password, and where nobody answers (a desktop's portal started
// a keyring of its own, a prompt on a screen nobody sees) it would wait for
// ever.
constexpr std::chrono::seconds kPatience{8};

// A cancellable that is cancelled when the patience runs out, unless the
// operation ended first.
class Patience {
 public:
  Patience() : cancellable_(g_cancellable_new()), timer_([this] { watch(); }) {}
  ~Patience() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    wake_.notify_all();
    timer_.join();
    g_object_unref(cancellable_);
  }
  Patience(const Patience&) = delete;
  Patience& operator=(const Patience&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool ran_out() const { return g_cancellable_is_cancelled(cancellable_); }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    if (!wake_.wait_for(lock, kPatience, [this] { return ended_; })) g_cancellable_cancel(cancellable_);
  }

  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ended_ = false;
  std::thread timer_;
};

// Items written here carry the item's schema name. An item that another tool
// stored under the same service and account has a different one (secret-tool
// writes its own): it is read when ours is missing and deleted with ours, but a
// write replaces only ours, so the secret just written is the one read back.
Schema our_items(const SecretItem& item) {
  return Schema(secret_schema_new(item.schema.c_str(), SECRET_SCHEMA_NONE, "service", SECRET_SCHEMA_ATTRIBUTE_STRING,
                                  "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr));
}

Schema any_items(const SecretItem& item) {
  return Schema(secret_schema_new(item.schema.c_str(), SECRET_SCHEMA_DONT_MATCH_NAME, "service",
                                  SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr));
}

// The D-Bus errors that mean nobody answers for the Secret Service: no session
// bus at all, or a bus without a keyring daemon on it.
bool service_missing(const GError& error) {
  if (error.domain == G_IO_ERROR) return true;
  if (error.domain != G_DBUS_ERROR) return false;
  switch (error.code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

std::string describe(const GError* error) {
  std::string detail = error && error->message ? error->message : "unknown error";
  if (error && service_missing(*error))
    return fmt::format("No keyring is available: the Secret Service could not be reached ({})", detail);
  return fmt::format("Keyring error: {}", detail);
}

struct ListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};

// Whether items of the store are there but locked (looked for without
// unlocking anything, so without a prompt).
bool locked_items(const SecretItem& item, const Patience& patience) {
  Schema schema = any_items(item);
  GHashTable* attributes = secret_attributes_build(schema.get(), "service", item.service.c_str(), "account",
                                                   item.account.c_str(), nullptr);
  std::unique_ptr<GList, ListFree> found(secret_service_search_sync(
      nullptr, schema.get(), attributes, SECRET_SEARCH_ALL, patience.cancellable(), nullptr));
  g_hash_table_unref(attributes);
  for (GList* entry = found.get(); entry; entry = entry->next) {
    if (secret_item_get_locked(SECRET_ITEM(entry->data))) return true;
  }
  return false;
}

// The text of a failed operation on the item: a keyring that asked to be
// unlocked and got no answer in time, or that keeps the item locked, is
// locked.
std::string describe(const GError* error, const SecretItem& item, const Patience& patience) {
  if (patience.ran_out() || locked_items(item, patience)) return kKeyringLocked;
  return describe(error);
}

Result<Value> lookup(const Schema& schema, const SecretItem& item, const Patience& patience) {
  GError* raw_error = nullptr;
  Value value(secret_password_lookup_binary_sync(schema.get(), patience.cancellable(), &raw_error, "service",
                                                 item.service.c_str(), "account", item.account.c_str(), nullptr));
  Error error(raw_error);
  if (error) return fail(describe(error.get(), item, patience));
  return value;
}

// Whether writing to the default collection needs its user to answer a
// prompt: it is locked, or there is none yet and it would be created.
bool default_collection_needs_prompt(const Patience& patience) {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, patience.cancellable(), nullptr);
  if (!service) return false;
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, patience.cancellable(),
                                                                  nullptr);
  const bool needs = !collection || secret_collection_get_locked(collection);
  if (collection) g_object_unref(collection);
  g_object_unref(service);
  return needs;
}

}  // namespace

SecretItem typing_permission_item() {
  return {kKeyService, kTypingPermissionAccount, "Permission to type into other applications (Murmurly)",
          "dev.murmurly.app.TypingPermission", "permission to type"};
}

Result<std::optional<std::string>> SecretKeyStore::get() {
  Patience patience;
  Value value = TRY(lookup(our_items(item_), item_, patience));
  if (!value) value = TRY(lookup(any_items(item_), item_, patience));
  if (!value) {
    // An unlock the keyring's user refused (or nobody could be asked)
    // finds nothing; the item is still there.
    if (locked_items(item_, patience)) return fail(kKeyringLocked);
    return std::optional<std::string>{};
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string_view secret(bytes, length);
  if (!text::is_valid_utf8(secret)) {
    return fail(fmt::format("Keyring error: the stored {} is not valid UTF-8 text", item_.what));
  }
  return std::optional<std::string>(secret);
}

Status SecretKeyStore::set(std::string_view secret) {
  Schema schema = our_items(item_);
  // libsecret takes a NUL-terminated password; an embedded NUL would silently
  // shorten the stored key.
  if (secret.find('\0') != std::string_view::npos) return fail("Keyring error: the secret contains a NUL character");
  const std::string password(secret);
  Patience patience;
  const bool needs_prompt = default_collection_needs_prompt(patience);
  GError* raw_error = nullptr;
  gboolean stored = secret_password_store_sync(schema.get(), SECRET_COLLECTION_DEFAULT, item_.label.c_str(),
                                               password.c_str(), patience.cancellable(), &raw_error, "service",
                                               item_.service.c_str(), "account", item_.account.c_str(), nullptr);
  Error error(raw_error);
  if (!error && stored) return {};
  if (needs_prompt) return fail(kKeyringLocked);
  return fail(describe(error.get(), item_, patience));
}

Status SecretKeyStore::remove() {
  Schema schema = any_items(item_);
  Patience patience;
  GError* raw_error = nullptr;
  // FALSE without an error means there was nothing to delete, which is fine.
  secret_password_clear_sync(schema.get(), patience.cancellable(), &raw_error, "service", item_.service.c_str(),
                             "account", item_.account.c_str(), nullptr);
  Error error(raw_error);
  if (error) return fail(describe(error.get(), item_, patience));
  // What a locked keyring keeps may not be deleted without an answer.
  if (locked_items(item_, patience)) return fail(kKeyringLocked);
  return {};
}

}  // namespace murmurly::platform
