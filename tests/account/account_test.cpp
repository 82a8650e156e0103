// The account commands through the command handler, with the keyring of the
// private test session and a stand-in Hollowpeak service on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "account/api.h"
#include "account/auth.h"
#include "account/memory_keystore.h"
#include "account/mock_hollowpeak.h"
#include "runtime/command_handler.h"
#include "app/command_table.h"
#include "app/startup.h"
#include "platform/linux/dbus/secret_keystore.h"

namespace murmurly {
namespace {

using testing::MockHollowpeak;
using testing::Reply;

constexpr const char* kMe = "/v1/auth/me";

// Answers as comparable, printable texts.
std::string status_json(bool configured, bool verified, std::optional<std::string> email) {
  // Goes through the same dump as call() below, so a status can be compared with a command's
  // answer as plain text.
  return json::dump(to_json(AuthStatus{configured, verified, std::move(email)}));
}
// call() marks failures with this prefix, so an error cannot pass for a successful answer with the
// same words.
std::string error(const std::string& text) { return "error: " + text; }

// The variable belongs to the whole process and replaces any earlier value, so the fixtures that
// use it unset it in TearDown.
void point_at(const std::string& base) { ::setenv("HOLLOWPEAK_API_BASE", base.c_str(), 1); }

std::string unreachable_base() {
  MockHollowpeak gone;
  return gone.base_url();
}

// ---------------------------------------------------------------------------
// Addresses and the identity check itself.

class ServiceAddress : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("HOLLOWPEAK_API_BASE"); }
};

TEST_F(ServiceAddress, EnvironmentOverridesTheBuiltInEndpointOnlyWithValidText) {
  ::unsetenv("HOLLOWPEAK_API_BASE");
  EXPECT_EQ(auth::api_base(), MURMURLY_API_BASE_URL);
  // An empty or padded value is still valid text and is used exactly as given, without trimming or
  // falling back.
  for (std::string value : {"http://localhost:9/", "", " spaced "}) {
    point_at(value);
    EXPECT_EQ(auth::api_base(), value);
  }
  // The byte 0xff cannot occur in UTF-8, so this value is ignored and the built-in endpoint is
  // used.
  point_at("http://h\xff/");
  EXPECT_EQ(auth::api_base(), MURMURLY_API_BASE_URL);
}

TEST_F(ServiceAddress, PathsFollowExactlyOneSlash) {
  // Any slashes at the end of the base collapse into the one that begins the path, while a path
  // prefix in the base is kept.
  for (std::string base : {"http://h:1", "http://h:1/", "http://h:1//", "http://h:1///"})
    EXPECT_EQ(auth::api_url(base, kMe), "http://h:1/v1/auth/me") << base;
  EXPECT_EQ(auth::api_url("http://h:1/prefix/", kMe), "http://h:1/prefix/v1/auth/me");
}

TEST_F(ServiceAddress, LoginPageIsOnTheWebSiteWhateverTheApiBase) {
  // The API base is set to a different host to show that it has no influence on the login address.
  point_at("http://127.0.0.1:1");
  EXPECT_EQ(auth::login_url(), std::string(MURMURLY_WEB_ORIGIN) + "/login?from=murmurly");
}

class VerifyWith : public ::testing::Test {
 protected:
  // The two added slashes make every request in these tests depend on the joining rule as well;
  // the target checked below would otherwise contain them.
  void SetUp() override { point_at(service.base_url() + "//"); }
  void TearDown() override { ::unsetenv("HOLLOWPEAK_API_BASE"); }
  MockHollowpeak service;
};

TEST_F(VerifyWith, ReadsTheServiceReply) {
  struct Case {
    Reply reply;
    std::optional<std::string> email;  // when verified
    std::string error;                 // otherwise
  };
  const std::string decode = "error decoding response body";
  // A success status alone is not enough: the body must be a JSON object whose email is a string,
  // null or absent. Extra fields are ignored, but a repeated email is refused. Other statuses are
  // reported by number and reason whatever the body says, with a placeholder where the number has
  // no known reason.
  const Case cases[] = {
      {{200, R"({"email":"ada@example.com","plan":"pro","id":7})"}, "ada@example.com", ""},
      {{200, R"({"email":null})"}, std::nullopt, ""},
      {{201, R"({})"}, std::nullopt, ""},
      {{200, "<html>sign in</html>"}, std::nullopt, decode},
      {{200, R"({"email":42})"}, std::nullopt, decode},
      {{200, R"({"email":"a@b","email":"c@d"})"}, std::nullopt, decode},
      {{200, R"("ada@example.com")"}, std::nullopt, decode},
      {{401, R"({"error":"invalid key"})"}, std::nullopt, "Auth check failed: HTTP 401 Unauthorized"},
      {{500, "boom"}, std::nullopt, "Auth check failed: HTTP 500 Internal Server Error"},
      {{599, ""}, std::nullopt, "Auth check failed: HTTP 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    // Sets the reply for this case before the call; the request checked at the end of the loop is
    // then the newest one recorded.
    service.answer(kMe, c.reply);
    auto result = auth::verify_with("hp-key-1");
    if (c.error.empty()) {
      // The assertion leaves the test on failure, so the result is not dereferenced when it holds
      // an error.
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->email, c.email);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    auto request = service.requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, kMe);
    EXPECT_EQ(request.header("Authorization"), "Bearer hp-key-1");
    EXPECT_EQ(request.body, "");
  }
}

TEST_F(VerifyWith, GivesUpOnASilentServiceAfterItsTimeLimit) {
  // The last field makes the service hold its answer back, so the valid email in it must not be
  // returned.
  service.answer(kMe, {200, R"({"email":"late@example.com"})", true});
  auto result = auth::verify_with("hp-key-1", std::chrono::milliseconds(300));
  ASSERT_FALSE(result);
  // A timeout gives the same text as a refused connection; callers cannot tell the two apart from
  // the message.
  EXPECT_EQ(result.error(), "error sending request for url (" + service.base_url() + kMe + ")");
}

TEST_F(VerifyWith, ReportsTheClientErrorWhenNothingCanBeSent) {
  std::string base = unreachable_base();
  point_at(base);
  auto refused = auth::verify_with("hp-key-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error sending request for url (" + base + kMe + ")");

  // An empty base is taken as given, not replaced by the built-in endpoint.
  point_at("");
  auto empty = auth::verify_with("hp-key-1");
  ASSERT_FALSE(empty);
  // With an empty base the address is the bare path, which cannot be requested, and the error
  // shows it unchanged.
  EXPECT_EQ(empty.error(), "error sending request for url (/v1/auth/me)");
}

TEST_F(VerifyWith, RefusesKeysThatWouldAddHeaders) {
  // The explicit length keeps the zero byte inside the third key; without it the string would end
  // after "k". The second key shows that verify_with does not trim: a trailing newline is refused
  // here, while set_api_key removes it first.
  const std::string keys[] = {"k\r\nX-Admin: 1", "k\n", std::string("k\0x", 3), "k\x7f"};
  for (const auto& key : keys) {
    auto result = auth::verify_with(key);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "API key must not contain control characters");
  }
  // The check comes before any connection, so the service sees nothing.
  EXPECT_TRUE(service.requests().empty());
}

// ---------------------------------------------------------------------------
// The commands, as the pages call them.

class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override { point_at(service.base_url()); }
  void TearDown() override { ::unsetenv("HOLLOWPEAK_API_BASE"); }

  // Only the pointer is stored, so the key store has to outlive the commands that a test runs.
  void use_keys(platform::KeyStore* keys) { app.platform.keys = keys; }

  std::string call(std::string_view name, Json args = Json::object()) {
    // The handler may answer from another thread, so the callback fills a promise and this thread
    // waits on its future. That wait also keeps the captured promise alive until the answer has
    // been taken from it.
    std::promise<Result<Json>> answer;
    auto future = answer.get_future();
    bool started = handler.dispatch(name, std::move(args), [&](Result<Json> r) { answer.set_value(std::move(r)); });
    // An unknown name returns at once, because waiting for an answer that was not started would
    // block the test.
    if (!started) return "not a command";
    auto result = future.get();
    return result ? json::dump(*result) : error(result.error());
  }

  static Json key_args(const std::string& key) { return Json{{"apiKey", key}}; }

  MockHollowpeak service;
  // Members are built in this order: app takes parts of core, and handler takes app and core's
  // workers, so moving one above what it uses would hand over unbuilt objects.
  CoreState core;
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, fail("no configuration directory"), {}};
  CommandHandler handler{app, core.workers, command_table()};
};

TEST_F(AccountCommands, OpenLoginReturnsTheLoginPage) {
  // The answer is a JSON string, so the expected address is dumped too and carries its quotes.
  EXPECT_EQ(call("open_login"), json::dump(std::string(MURMURLY_WEB_ORIGIN) + "/login?from=murmurly"));
}

TEST_F(AccountCommands, WithoutAKeyringNothingIsConfigured) {
  use_keys(nullptr);
  // The service would accept any key, so the unverified status below comes from the absent keyring
  // and not from a rejection.
  service.answer(kMe, {200, R"({"email":"ada@example.com"})"});
  EXPECT_EQ(call("auth_status"), status_json(false, false, std::nullopt));
  EXPECT_EQ(call("set_api_key", key_args("hp-key")),
            error("No keyring is available on this system to keep the API key"));
  EXPECT_EQ(call("clear_api_key"), error("No keyring is available on this system to keep the API key"));
  EXPECT_EQ(call("verify_api_key"), error("No API key set"));
  // A key passed as an argument needs no keyring, so it can still be verified.
  EXPECT_EQ(call("verify_api_key", key_args("hp-key")), status_json(true, true, "ada@example.com"));
}

TEST_F(AccountCommands, KeyringFailuresReachThePageAsText) {
  // The store does hold a key, so the unconfigured status below is the effect of the failure:
  // auth_status hides it, while setting and clearing report it.
  testing::MemoryKeyStore broken{"hp-key"};
  broken.fail_with("Keyring error: the collection is locked");
  use_keys(&broken);
  EXPECT_EQ(call("set_api_key", key_args("hp-key")), error("Keyring error: the collection is locked"));
  EXPECT_EQ(call("clear_api_key"), error("Keyring error: the collection is locked"));
  EXPECT_EQ(call("auth_status"), status_json(false, false, std::nullopt));
  // A keyring that cannot be read holds no key to verify, unless it is
  // locked: the user can unlock it.
  EXPECT_EQ(call("verify_api_key"), error("No API key set"));
  broken.fail_with(platform::kKeyringLocked);
  EXPECT_EQ(call("verify_api_key"), error(platform::kKeyringLocked));
}

TEST_F(AccountCommands, ArgumentsAreCheckedBeforeAnythingRuns) {
  testing::MemoryKeyStore keys{"hp-stored"};
  use_keys(&keys);
  // A missing argument and one of the wrong type give different messages, and both name the
  // argument and the command.
  EXPECT_EQ(call("set_api_key"),
            error("invalid args `apiKey` for command `set_api_key`: command set_api_key missing required key apiKey"));
  EXPECT_EQ(call("verify_api_key", Json{{"apiKey", 5}}),
            error("invalid args `apiKey` for command `verify_api_key`: invalid type: integer `5`, expected a string"));
  EXPECT_TRUE(service.requests().empty());
  // The stored key is unchanged, so the refused calls reached neither the service nor the store.
  EXPECT_EQ(*keys.get(), std::optional<std::string>("hp-stored"));
}

// The same commands on the real keyring item of the private session. Each
// test uses an account name of its own, so parallel tests never meet.
class KeyringCommands : public AccountCommands {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp before the base fixture is prepared, but TearDown still runs,
    // which is why it repeats this check before touching the keyring.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a session bus with a Secret Service (run under scripts/with-test-env.sh)";
    AccountCommands::SetUp();
    // Starts from an empty item; removing must succeed even when there is nothing to remove.
    ASSERT_TRUE(keys.remove());
    use_keys(&keys);
  }
  void TearDown() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) (void)keys.remove();
    AccountCommands::TearDown();
  }
  std::optional<std::string> stored() { return *keys.get(); }

  // The account name joins the test's name and the process id, so two runs of the same test at
  // once also use separate items.
  platform::SecretKeyStore keys{
      platform::kKeyService,
      std::string("test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
          std::to_string(::getpid())};
};

TEST_F(KeyringCommands, SetApiKeyStoresTheTrimmedKeyAndVerifiesIt) {
  service.answer(kMe, {200, R"({"email":"ada@example.com"})"});
  // Whitespace is removed from both ends only; the accented letters inside must survive storing
  // and the request header.
  EXPECT_EQ(call("set_api_key", key_args("  \thp-key-\u00e9t\u00e9 \r\n")), status_json(true, true, "ada@example.com"));
  EXPECT_EQ(stored(), "hp-key-\u00e9t\u00e9");
  // Setting a key causes exactly one identity check.
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer hp-key-\u00e9t\u00e9");

  // Replacing keeps one item with the new key.
  EXPECT_EQ(call("set_api_key", key_args("\u3000hp-key-2\u00a0")), status_json(true, true, "ada@example.com"));
  EXPECT_EQ(stored(), "hp-key-2");
}

TEST_F(KeyringCommands, BlankKeysAreRefusedAndTheStoredKeyKept) {
  ASSERT_TRUE(keys.set("hp-kept"));
  // The last value consists only of non-ASCII whitespace, including the next-line character, and
  // counts as empty after trimming.
  for (std::string blank : {"", " ", "\n\t\r ", "\u2003\u3000\u0085"}) {
    EXPECT_EQ(call("set_api_key", key_args(blank)), error("API key cannot be empty"));
  }
  // A newline in the middle survives trimming, so the key is refused before it can replace the
  // stored one.
  EXPECT_EQ(call("set_api_key", key_args("hp\nkey")), error("API key must not contain control characters"));
  EXPECT_EQ(stored(), "hp-kept");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(KeyringCommands, ARejectedKeyIsStoredButNotVerified) {
  service.answer(kMe, {401, "invalid key"});
  // Storing does not depend on the service accepting the key. The command succeeds with verified
  // false, while verify_api_key reports the same rejection as an error.
  EXPECT_EQ(call("set_api_key", key_args("hp-wrong")), status_json(true, false, std::nullopt));
  EXPECT_EQ(stored(), "hp-wrong");
  EXPECT_EQ(call("verify_api_key"), error("Auth check failed: HTTP 401 Unauthorized"));
}

TEST_F(KeyringCommands, ClearApiKeyDeletesTheItemAndSucceedsWhenThereIsNone) {
  service.answer(kMe, {200, R"({"email":"ada@example.com"})"});
  // Clearing is repeatable: with no item it gives the same answer as after a real deletion.
  EXPECT_EQ(call("clear_api_key"), status_json(false, false, std::nullopt));
  ASSERT_TRUE(keys.set("hp-key"));
  EXPECT_EQ(call("auth_status"), status_json(true, true, "ada@example.com"));
  EXPECT_EQ(call("clear_api_key"), status_json(false, false, std::nullopt));
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(call("auth_status"), status_json(false, false, std::nullopt));
}

TEST_F(KeyringCommands, WithTheServiceDownAStoredKeyIsConfiguredButUnverified) {
  std::string base = unreachable_base();
  point_at(base);
  ASSERT_TRUE(keys.set("hp-key"));
  // A network failure only lowers verified here; the key still counts as configured, and the
  // reason is available through verify_api_key.
  EXPECT_EQ(call("auth_status"), status_json(true, false, std::nullopt));
  EXPECT_EQ(call("verify_api_key"), error("error sending request for url (" + base + "/v1/auth/me)"));
}

TEST_F(KeyringCommands, VerifyApiKeyChecksAGivenKeyAsIsWithoutStoringIt) {
  service.answer(kMe, {200, R"({"plan":"free"})"});
  EXPECT_EQ(call("verify_api_key"), error("No API key set"));
  // An explicit null is treated like a missing argument and falls back to the stored key, of which
  // there is none yet.
  EXPECT_EQ(call("verify_api_key", Json{{"apiKey", nullptr}}), error("No API key set"));
  EXPECT_TRUE(service.requests().empty());

  EXPECT_EQ(call("verify_api_key", key_args(" hp-given")), status_json(true, true, std::nullopt));
  ASSERT_EQ(service.requests().size(), 1u);
  // Two spaces follow "Bearer": one is the separator, the other belongs to the key, which is sent
  // untrimmed.
  EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer  hp-given");
  EXPECT_EQ(stored(), std::nullopt);

  ASSERT_TRUE(keys.set("hp-stored"));
  EXPECT_EQ(call("verify_api_key"), status_json(true, true, std::nullopt));
  EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer hp-stored");
  // A given key takes precedence over the stored one for this check only, and the stored one stays
  // as it was.
  EXPECT_EQ(call("verify_api_key", key_args("hp-other")), status_json(true, true, std::nullopt));
  EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer hp-other");
  EXPECT_EQ(stored(), "hp-stored");
}

}  // namespace
}  // namespace murmurly
