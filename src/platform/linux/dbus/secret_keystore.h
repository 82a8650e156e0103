#pragma once
// The key store on the freedesktop Secret Service (GNOME Keyring, KWallet and
// others), through libsecret: one item in the default collection with the
// attributes "service" and "account". An item another tool stored under the
// same two attributes is read when this application has stored none.
#include <string>
#include <utility>

#include "platform/keystore.h"

namespace murmurly::platform {

// One item: where it is, and what the keyring's user sees it called.
struct SecretItem {
  std::string service = kKeyService;
  std::string account = kKeyAccount;
  std::string label = "Hollowpeak API key (Murmurly)";
  std::string schema = "dev.murmurly.app.ApiKey";
  std::string what = "API key";  // in error texts
};

// The remote-desktop portal's restore token.
SecretItem typing_permission_item();

class SecretKeyStore final : public KeyStore {
 public:
  explicit SecretKeyStore(SecretItem item = {}) : item_(std::move(item)) {}
  SecretKeyStore(std::string service, std::string account) : item_{std::move(service), std::move(account)} {}

  Result<std::optional<std::string>> get() override;
  Status set(std::string_view secret) override;
  Status remove() override;

 private:
  SecretItem item_;
};

}  // namespace murmurly::platform
