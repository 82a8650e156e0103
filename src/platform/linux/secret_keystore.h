#pragma once
// The key store on the freedesktop Secret Service (GNOME Keyring, KWallet and
// others), through libsecret: one item in the default collection with the
// attributes "service" and "account". An item another tool stored under the
// same two attributes is read when this application has stored none.
#include <string>

#include "platform/keystore.h"

namespace murmurly::platform {

class SecretKeyStore final : public KeyStore {
 public:
  explicit SecretKeyStore(std::string service = kKeyService, std::string account = kKeyAccount)
      : service_(std::move(service)), account_(std::move(account)) {}

  Result<std::optional<std::string>> get() override;
  Status set(std::string_view secret) override;
  Status remove() override;

 private:
  std::string service_;
  std::string account_;
};

}  // namespace murmurly::platform
