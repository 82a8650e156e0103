// The Secret Service key store on the keyring of the private test session,
// checked against secret-tool, another client of the same service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "account/auth.h"
#include "fixtures/subprocess.h"
#include "platform/linux/dbus/secret_keystore.h"

namespace murmurly {
namespace {

constexpr const char* kSecretTool = "/usr/bin/secret-tool";

// The process id and the test's name go into the account, so tests running side by side don't
// touch each other's item. SetUp deletes what is stored under it and TearDown deletes it again.
class SecretKeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a session bus with a Secret Service (run under scripts/with-test-env.sh)";
    if (!std::filesystem::exists(kSecretTool)) GTEST_SKIP() << "needs " << kSecretTool;
    ASSERT_TRUE(keys.remove());
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp has skipped the test, so the bus has to be checked
    // again here.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) (void)keys.remove();
  }

  testing::ProcessResult secret_tool(std::vector<std::string> args, const std::string& input = "") {
    // The program goes first and the attributes last: {"lookup"} runs as secret-tool lookup
    // service kKeyService account test-..., the same pair that keys is built with.
    args.insert(args.begin(), kSecretTool);
    for (const char* attribute : {"service", platform::kKeyService, "account"}) args.emplace_back(attribute);
    args.push_back(account);
    return testing::run_process(args, {}, input);
  }
  // secret-tool prints one "secret = ..." line per item it finds.
  int items() {
    auto r = secret_tool({"search", "--all"});
    int count = 0;
    // ++at steps off the match just counted; without it find would return the same place for ever.
    for (std::size_t at = 0; (at = r.out.find("\nsecret = ", at)) != std::string::npos; ++at) ++count;
    return count;
  }
  std::optional<std::string> stored() {
    auto value = keys.get();
    // An error and a missing item both come back as nullopt, so only this check tells them apart.
    EXPECT_TRUE(value) << value.error();
    return value ? *value : std::nullopt;
  }

  // Must stay declared before keys, whose initialiser reads it.
  std::string account = "test-" + std::to_string(::getpid()) + "-" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name();
  platform::SecretKeyStore keys{platform::kKeyService, account};
};

TEST_F(SecretKeyStoreTest, StoresReplacesAndDeletesOneItem) {
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_TRUE(keys.remove()) << "deleting a missing item";

  ASSERT_TRUE(keys.set("hp-first \u00e9"));
  EXPECT_EQ(stored(), "hp-first \u00e9");
  EXPECT_EQ(secret_tool({"lookup"}).out, "hp-first \u00e9");

  ASSERT_TRUE(keys.set("hp-second"));
  EXPECT_EQ(stored(), "hp-second");
  // A second set has to replace the item, not add another beside it.
  EXPECT_EQ(items(), 1);

  ASSERT_TRUE(keys.remove());
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(items(), 0);
}

TEST_F(SecretKeyStoreTest, AnItemStoredByAnotherClientIsReadAndDeleted) {
  ASSERT_EQ(secret_tool({"store", "--label=by hand"}, "hp-by-hand").exit_code, 0);
  EXPECT_EQ(stored(), "hp-by-hand");

  // A new key written here wins over the other client's item.
  ASSERT_TRUE(keys.set("hp-ours"));
  EXPECT_EQ(stored(), "hp-ours");

  ASSERT_TRUE(keys.remove());
  // Counted by the other client, so an item left behind by hand would show up here.
  EXPECT_EQ(items(), 0);
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(SecretKeyStoreTest, ASecretThatIsNotTextIsAnErrorAndNoKey) {
  // The bytes ff and fe occur nowhere in valid UTF-8.
  ASSERT_EQ(secret_tool({"store", "--label=binary"}, "hp-\xff\xfe").exit_code, 0);
  auto value = keys.get();
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), "Keyring error: the stored API key is not valid UTF-8 text");
  // The same unreadable item, seen through api_key_sync, counts as no key.
  EXPECT_EQ(auth::api_key_sync(&keys), std::nullopt);
}

}  // namespace
}  // namespace murmurly
