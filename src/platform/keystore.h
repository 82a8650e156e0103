#pragma once
// The one secret the application keeps outside its own files: the cloud API
// key, held by the operating system's credential store. Implementations are
// blocking (they talk to a system service) and safe to call from any thread.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace murmurly::platform {

// Where the API key lives in the credential store.
inline constexpr const char* kKeyService = "dev.murmurly.app";
inline constexpr const char* kKeyAccount = "hollowpeak-api-key";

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
