#include "platform/linux/dbus/secret_keystore.h"

#include <libsecret/secret.h>

#include <memory>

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

Result<Value> lookup(const Schema& schema, const std::string& service, const std::string& account) {
  GError* raw_error = nullptr;
  Value value(secret_password_lookup_binary_sync(schema.get(), nullptr, &raw_error, "service", service.c_str(),
                                                 "account", account.c_str(), nullptr));
  Error error(raw_error);
  if (error) return fail(describe(error.get()));
  return value;
}

}  // namespace

SecretItem typing_permission_item() {
  return {kKeyService, kTypingPermissionAccount, "Permission to type into other applications (Murmurly)",
          "dev.murmurly.app.TypingPermission", "permission to type"};
}

Result<std::optional<std::string>> SecretKeyStore::get() {
  Value value = TRY(lookup(our_items(item_), item_.service, item_.account));
  if (!value) value = TRY(lookup(any_items(item_), item_.service, item_.account));
  if (!value) return std::optional<std::string>{};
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
  GError* raw_error = nullptr;
  gboolean stored = secret_password_store_sync(schema.get(), SECRET_COLLECTION_DEFAULT, item_.label.c_str(),
                                               password.c_str(), nullptr, &raw_error, "service", item_.service.c_str(),
                                               "account", item_.account.c_str(), nullptr);
  Error error(raw_error);
  if (error || !stored) return fail(describe(error.get()));
  return {};
}

Status SecretKeyStore::remove() {
  Schema schema = any_items(item_);
  GError* raw_error = nullptr;
  // FALSE without an error means there was nothing to delete, which is fine.
  secret_password_clear_sync(schema.get(), nullptr, &raw_error, "service", item_.service.c_str(), "account",
                             item_.account.c_str(), nullptr);
  Error error(raw_error);
  if (error) return fail(describe(error.get()));
  return {};
}

}  // namespace murmurly::platform
