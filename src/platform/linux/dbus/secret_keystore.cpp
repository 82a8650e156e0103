#include "platform/linux/dbus/secret_keystore.h"

#include <libsecret/secret.h>

#include <future>
#include <memory>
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
bool locked_items(const SecretItem& item) {
  Schema schema = any_items(item);
  GHashTable* attributes = secret_attributes_build(schema.get(), "service", item.service.c_str(), "account",
                                                   item.account.c_str(), nullptr);
  std::unique_ptr<GList, ListFree> found(
      secret_service_search_sync(nullptr, schema.get(), attributes, SECRET_SEARCH_ALL, nullptr, nullptr));
  g_hash_table_unref(attributes);
  for (GList* entry = found.get(); entry; entry = entry->next) {
    if (secret_item_get_locked(static_cast<::SecretItem*>(entry->data))) return true;
  }
  return false;
}

// The text of a failed operation on the item: a keyring that keeps the item
// locked (its user refused to unlock it, or nobody could be asked) is locked.
std::string describe(const GError* error, const SecretItem& item) {
  if (locked_items(item)) return kKeyringLocked;
  return describe(error);
}

// libsecret keeps one connection to the Secret Service per process, bound to
// the daemon that answered it first: once that daemon has restarted (an
// update, a new session of the keyring), every call fails as if there were no
// keyring. Such a failure lets that connection go and runs the call once more,
// against whichever daemon serves the name now.
template <class Call>
auto reconnecting(Call call, GError** raw_error) {
  auto result = call(raw_error);
  if (*raw_error && service_missing(**raw_error)) {
    g_clear_error(raw_error);
    secret_service_disconnect();
    result = call(raw_error);
  }
  return result;
}

Result<Value> lookup(const Schema& schema, const SecretItem& item) {
  GError* raw_error = nullptr;
  Value value(reconnecting(
      [&](GError** error) {
        return secret_password_lookup_binary_sync(schema.get(), nullptr, error, "service", item.service.c_str(),
                                                  "account", item.account.c_str(), nullptr);
      },
      &raw_error));
  Error error(raw_error);
  if (error) return fail(describe(error.get(), item));
  return value;
}

// Whether writing to the default collection needs its user to answer a
// prompt: it is locked, or there is none yet and it would be created.
// A keyring that cannot be asked (none on the bus) needs none.
bool default_collection_needs_prompt() {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (!service) return false;
  GError* raw_error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &raw_error);
  Error error(raw_error);
  const bool needs = !error && (!collection || secret_collection_get_locked(collection));
  if (collection) g_object_unref(collection);
  g_object_unref(service);
  return needs;
}

Result<std::optional<std::string>> read_item(const SecretItem& item) {
  Value value = TRY(lookup(our_items(item), item));
  if (!value) value = TRY(lookup(any_items(item), item));
  if (!value) {
    // An unlock the keyring's user refused (or nobody could be asked)
    // finds nothing; the item is still there.
    if (locked_items(item)) return fail(kKeyringLocked);
    return std::optional<std::string>{};
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string_view secret(bytes, length);
  if (!text::is_valid_utf8(secret)) {
    return fail(fmt::format("Keyring error: the stored {} is not valid UTF-8 text", item.what));
  }
  return std::optional<std::string>(secret);
}

Status write_item(const SecretItem& item, const std::string& password) {
  Schema schema = our_items(item);
  const bool needs_prompt = default_collection_needs_prompt();
  GError* raw_error = nullptr;
  gboolean stored = reconnecting(
      [&](GError** error) {
        return secret_password_store_sync(schema.get(), SECRET_COLLECTION_DEFAULT, item.label.c_str(),
                                          password.c_str(), nullptr, error, "service", item.service.c_str(), "account",
                                          item.account.c_str(), nullptr);
      },
      &raw_error);
  Error error(raw_error);
  if (!error && stored) return {};
  if (needs_prompt) return fail(kKeyringLocked);
  return fail(describe(error.get(), item));
}

Status delete_item(const SecretItem& item) {
  Schema schema = any_items(item);
  GError* raw_error = nullptr;
  // FALSE without an error means there was nothing to delete, which is fine.
  reconnecting(
      [&](GError** error) {
        return secret_password_clear_sync(schema.get(), nullptr, error, "service", item.service.c_str(), "account",
                                          item.account.c_str(), nullptr);
      },
      &raw_error);
  Error error(raw_error);
  if (error) return fail(describe(error.get(), item));
  // What a locked keyring keeps is not deleted without an answer.
  if (locked_items(item)) return fail(kKeyringLocked);
  return {};
}

}  // namespace

SecretItem typing_permission_item() {
  return {kKeyService, kTypingPermissionAccount, "Permission to type into other applications (Murmurly)",
          "dev.murmurly.app.TypingPermission", "permission to type"};
}

template <class T>
Result<T> KeyringPrompts::wait(std::function<Result<T>()> operation) {
  {
    std::lock_guard lock(mutex_);
    if (unanswered_ && !unanswered_->load()) return fail(kKeyringLocked);
  }
  auto result = std::make_shared<std::promise<Result<T>>>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto answer = result->get_future();
  // Not cancelled when the patience runs out: a keyring whose prompt is
  // dismissed that way may fail (gnome-keyring 42 ends on an assertion).
  // The call goes on, and ends when the prompt is answered or goes away.
  std::thread([operation = std::move(operation), result, ended] {
    result->set_value(operation());
    ended->store(true);
  }).detach();
  if (answer.wait_for(patience_) == std::future_status::ready) return answer.get();
  std::lock_guard lock(mutex_);
  unanswered_ = ended;
  return fail(kKeyringLocked);
}

Result<std::optional<std::string>> SecretKeyStore::get() {
  return prompts_->wait<std::optional<std::string>>([item = item_] { return read_item(item); });
}

Status SecretKeyStore::set(std::string_view secret) {
  // libsecret takes a NUL-terminated password; an embedded NUL would silently
  // shorten the stored key.
  if (secret.find('\0') != std::string_view::npos) return fail("Keyring error: the secret contains a NUL character");
  return prompts_->wait<void>([item = item_, password = std::string(secret)] { return write_item(item, password); });
}

Status SecretKeyStore::remove() {
  return prompts_->wait<void>([item = item_] { return delete_item(item); });
}

}  // namespace murmurly::platform
