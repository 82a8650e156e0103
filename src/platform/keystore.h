#pragma once
// The secrets the application keeps outside its own files, held by the
// operating system's credential store: the cloud API key, and the desktop's
// token that restores the permission to type. One store holds one item.
// Implementations are blocking (they talk to a system service) and safe to
// call from any thread.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace murmurly::platform {

// Where the API key lives in the credential store.
inline constexpr const char* kKeyService = "dev.murmurly.app";
inline constexpr const char* kKeyAccount = "hollowpeak-api-key";
// Where the remote-desktop portal's restore token lives, beside it.
inline constexpr const char* kTypingPermissionAccount = "remote-desktop-restore-token";

// Every operation's failure when the store asked its user to unlock it and
// nobody answered in time (or nobody could be asked).
inline constexpr const char* kKeyringLocked = "The keyring is locked: unlock it and try again.";

class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // The stored secret, or nullopt when there is no item.
  virtual Result<std::optional<std::string>> get() = 0;
  // Creates the item, or replaces the secret of the existing one.
  virtual Status set(std::string_view secret) = 0;
  // Deletes the item; an item that does not exist counts as deleted.
  virtual Status remove() = 0;
};

}  // namespace murmurly::platform
