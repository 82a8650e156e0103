// A keyring that asks to be unlocked while nobody answers: gnome-keyring on a
// private session bus, started without the user's password (as a desktop's
// portal starts one for itself when none runs), whose prompter (gcr-prompter)
// shows its dialog on the test's display where nobody clicks. The account
// commands and the store of the desktop's typing permission give up with one
// clear text instead of waiting for ever.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include "common/json.h"
#include "fixtures/helper_process.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "platform/linux/dbus/secret_keystore.h"

namespace murmurly {
namespace {

class LockedKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs an X display for the keyring's prompter: run under scripts/with-test-env.sh";
    if (!std::filesystem::exists("/usr/libexec/gcr-prompter")) GTEST_SKIP() << "gcr-prompter is not installed";
    auto started = testing::PrivateBus::start(dir.path(), testing::keyring_prompter_services());
    ASSERT_TRUE(started) << started.error();
    bus = std::move(*started);
  }

  void start_keyring(bool unlocked) {
    auto started = testing::PrivateKeyring::start(*bus, dir / "keyring", unlocked);
    ASSERT_TRUE(started) << started.error();
    keyring = std::move(*started);
  }

  // `murmurly-ctl run` on the private bus; each command's answer as JSON, in
  // order. A limit far beyond the keyring's patience shows a wait that never
  // ends as exit code 124.
  std::vector<Json> ctl_run(const std::string& script, int* exit_code) {
    auto result = testing::run_process({"/usr/bin/timeout", "60", MURMURLY_CTL_PATH, "run"},
                                       {{"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                                        {"XDG_CONFIG_HOME", (dir / "config").string()},
                                        {"HOME", dir.path().string()},
                                        {"HOLLOWPEAK_API_BASE", "http://127.0.0.1:9"}},
                                       script);
    *exit_code = result.exit_code;
    std::vector<Json> answers;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      auto parsed = json::parse(line);
      if (parsed && parsed->contains("command")) answers.push_back(*parsed);
    }
    return answers;
  }

  static Json locked(const char* command) {
    return Json{{"command", command}, {"error", platform::kKeyringLocked}};
  }

  testing::TempDir dir;
  std::unique_ptr<testing::PrivateBus> bus;
  std::unique_ptr<testing::PrivateKeyring> keyring;
};

TEST_F(LockedKeyring, TheAccountCommandsSayTheKeyringIsLocked) {
  start_keyring(true);
  int exit_code = -1;
  auto saved = ctl_run("set_api_key {\"apiKey\":\"hp-key\"}\n", &exit_code);
  ASSERT_EQ(exit_code, 0);
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_FALSE(saved[0].contains("error")) << saved[0].dump();

  ASSERT_TRUE(keyring->restart_locked());
  auto answers = ctl_run("set_api_key {\"apiKey\":\"hp-other\"}\nverify_api_key\n", &exit_code);
  EXPECT_EQ(exit_code, 0) << "124: it waited for the prompt";
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], locked("set_api_key"));
  EXPECT_EQ(answers[1], locked("verify_api_key"));
}

// No login keyring yet: saving asks for the password of a new one.
TEST_F(LockedKeyring, WithoutALoginKeyringSavingAKeySaysTheKeyringIsLocked) {
  start_keyring(false);
  int exit_code = -1;
  auto answers = ctl_run("set_api_key {\"apiKey\":\"hp-key\"}\n", &exit_code);
  EXPECT_EQ(exit_code, 0) << "124: it waited for the prompt";
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], locked("set_api_key"));
}

// The remote-desktop portal's restore token, read when typing starts and
// removed when the desktop refuses it.
TEST_F(LockedKeyring, TheTypingPermissionStoreSaysTheKeyringIsLocked) {
  start_keyring(true);
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved_address = before ? before : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  // libsecret keeps one connection to the Secret Service per process, on the
  // process's shared connection to the session bus, which would end the
  // process when this test's bus goes.
  secret_service_disconnect();
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(shared);
  g_dbus_connection_set_exit_on_close(shared, FALSE);
  platform::SecretKeyStore token(platform::typing_permission_item());
  ASSERT_TRUE(token.set("restore-token"));
  ASSERT_TRUE(keyring->restart_locked());
  secret_service_disconnect();

  auto read = token.get();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), platform::kKeyringLocked);
  auto removed = token.remove();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), platform::kKeyringLocked);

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
