#pragma once
// A key store in memory, for tests about requests rather than the keyring.
// It can be told to fail, as a keyring without a Secret Service does.
#include <mutex>
#include <optional>
#include <string>

#include "platform/keystore.h"

namespace murmurly::testing {

class MemoryKeyStore final : public platform::KeyStore {
 public:
  explicit MemoryKeyStore(std::optional<std::string> key = std::nullopt) : key_(std::move(key)) {}

  void fail_with(std::string error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }

  Result<std::optional<std::string>> get() override {
    std::lock_guard lock(mutex_);
    if (error_) return fail(*error_);
    return key_;
  }
  Status set(std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (error_) return fail(*error_);
    key_ = std::string(secret);
    return {};
  }
  Status remove() override {
    std::lock_guard lock(mutex_);
    if (error_) return fail(*error_);
    key_.reset();
    return {};
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> key_;
  std::optional<std::string> error_;
};

}  // namespace murmurly::testing
