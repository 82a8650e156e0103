// The keyring daemon restarting under a running process (an update, a new
// keyring session): the key stored before reads, is replaced and deleted
// afterwards, without restarting the process. gnome-keyring on a private
// session bus, restarted with its keyrings kept.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "fixtures/helper_process.h"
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

  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved_address = before ? before : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->address().c_str(), 1);
  // libsecret's one connection per process rides on the shared connection to
  // the session bus, which would end the process when this test's bus goes.
  secret_service_disconnect();
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(shared);
  g_dbus_connection_set_exit_on_close(shared, FALSE);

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

  secret_service_disconnect();
  g_object_unref(shared);
  if (before) {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved_address.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace murmurly
