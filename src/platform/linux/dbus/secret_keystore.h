#pragma once
// The key store on the freedesktop Secret Service (GNOME Keyring, KWallet and
// others), through libsecret: one item in the default collection with the
// attributes "service" and "account". An item another tool stored under the
// same two attributes is read when this application has stored none.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/keystore.h"

namespace murmurly::platform {

// What the stores of one process share: the keyring's prompts. An operation
// waits at most `patience` for the keyring, which may be asking its user for
// the password; when nobody answers in time it fails with kKeyringLocked and
// goes on in the background, and every later operation fails at once with the
// same text until that prompt is answered or gone (a second prompt would only
// queue behind the first).
class KeyringPrompts {
 public:
  explicit KeyringPrompts(std::chrono::milliseconds patience = std::chrono::seconds(8)) : patience_(patience) {}

  // Runs the blocking `operation` on a thread of its own.
  template <class T>
  Result<T> wait(std::function<Result<T>()> operation);

 private:
  std::chrono::milliseconds patience_;
  std::mutex mutex_;
  std::shared_ptr<std::atomic<bool>> unanswered_;  // ended flag of the operation given up on
};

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
  explicit SecretKeyStore(SecretItem item = {},
                          std::shared_ptr<KeyringPrompts> prompts = std::make_shared<KeyringPrompts>())
      : item_(std::move(item)), prompts_(std::move(prompts)) {}
  SecretKeyStore(std::string service, std::string account)
      : item_{std::move(service), std::move(account)}, prompts_(std::make_shared<KeyringPrompts>()) {}

  Result<std::optional<std::string>> get() override;
  Status set(std::string_view secret) override;
  Status remove() override;

 private:
  SecretItem item_;
  std::shared_ptr<KeyringPrompts> prompts_;
};

}  // namespace murmurly::platform
