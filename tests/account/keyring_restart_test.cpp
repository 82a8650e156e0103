// The keyring daemon restarting under a running process (an update, a new
// keyring session): the key stored before reads, is replaced and deleted
// afterwards, without restarting the process. gnome-keyring on a private
// session bus, restarted with its keyrings kept.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures/helper_process.h"
#include "fixtures/secret_service_bus.h"
#include "fixtures/temp_dir.h"
#include "platform/linux/dbus/secret_keystore.h"

namespace murmurly {
namespace {

TEST(KeyringRestart, TheKeyStillReadsAndWritesAfterTheDaemonRestarts) {
  testing::TempDir dir;
  auto bus = testing::PrivateBus::start(dir.path());
  ASSERT_TRUE(bus) << bus.error();
  auto keyring = testing::PrivateKeyring::start(**bus, dir / "keyring");
  ASSERT_TRUE(keyring) << keyring.error();

  testing::SecretServiceBus secrets((*bus)->address());
  ASSERT_TRUE(secrets.connected());

  platform::SecretKeyStore keys;
  ASSERT_TRUE(keys.set("key-before-restart"));
  ASSERT_EQ(keys.get().value_or(std::nullopt), std::optional<std::string>("key-before-restart"));

  keyring->reset();
  auto restarted = testing::PrivateKeyring::start(**bus, dir / "keyring");
  ASSERT_TRUE(restarted) << restarted.error();

  auto read = keys.get();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, std::optional<std::string>("key-before-restart"));
  ASSERT_TRUE(keys.set("key-after-restart"));
  EXPECT_EQ(keys.get().value_or(std::nullopt), std::optional<std::string>("key-after-restart"));
  ASSERT_TRUE(keys.remove());
  EXPECT_EQ(keys.get().value_or(std::string("error")), std::nullopt);
}

}  // namespace
}  // namespace murmurly
