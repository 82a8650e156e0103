// The account through murmurly-ctl, run as a real process on a private
// configuration directory: the keyring it reaches, and where the key goes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "account/mock_hollowpeak.h"
#include "audio/wav.h"
#include "common/json.h"
#include "engines/cloud_engine.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "platform/linux/dbus/secret_keystore.h"

namespace murmurly {
namespace {

using testing::MockHollowpeak;

class AccountCtl : public ::testing::Test {
 protected:
  // Runs `murmurly-ctl run`: the calls go through standard input, so a key in
  // them never shows on the process list.
  testing::ProcessResult ctl_run(const std::string& script, std::map<std::string, std::string> env = {}) {
    env.emplace("XDG_CONFIG_HOME", home.path().string());
    env.emplace("HOME", home.path().string());
    env.emplace("HOLLOWPEAK_API_BASE", service.base_url());
    auto result = testing::run_process({MURMURLY_CTL_PATH, "run"}, env, script);
    outputs << result.out << result.err;
    return result;
  }

  // The answer of each command, keyed by position, as "result" or "error" JSON.
  static std::vector<Json> answers(const std::string& out) {
    std::vector<Json> result;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      auto parsed = json::parse(line);
      if (parsed && parsed->contains("command")) result.push_back(*parsed);
    }
    return result;
  }

  static Json status(bool configured, bool verified, std::optional<std::string> email) {
    return Json{{"configured", configured}, {"verified", verified}, {"email", to_json(email)}};
  }

  testing::TempDir home;
  MockHollowpeak service;
  std::ostringstream outputs;  // everything the processes printed
};

TEST_F(AccountCtl, WithoutASecretServiceTheKeyringCommandsSaySo) {
  auto r = ctl_run("set_api_key {\"apiKey\":\"hp-key\"}\nclear_api_key\nauth_status\nverify_api_key\n",
                   {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto out = answers(r.out);
  ASSERT_EQ(out.size(), 4u) << r.out;
  for (int i : {0, 1}) {
    ASSERT_TRUE(out[i].contains("error")) << out[i].dump();
    EXPECT_TRUE(out[i]["error"].get<std::string>().starts_with(
        "No keyring is available: the Secret Service could not be reached ("))
        << out[i]["error"];
  }
  EXPECT_EQ(out[2]["result"], status(false, false, std::nullopt));
  EXPECT_EQ(out[3]["error"], "No API key set");
  EXPECT_TRUE(service.requests().empty());
}

std::string random_key() {
  std::random_device random;
  return "hp-live-" + std::to_string(random()) + std::to_string(random());
}

std::vector<std::filesystem::path> files_holding(const std::filesystem::path& root, const std::string& needle) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

// Uses the real item (service dev.murmurly.app, account hollowpeak-api-key),
// so only in the private session: on a developer's desktop it would replace
// and then delete their own key.
TEST_F(AccountCtl, TheKeyStaysInTheKeyringThroughSignInVerificationAndTranscription) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || std::string_view(std::getenv("MURMURLY_TEST_ENV") ?: "") != "1")
    GTEST_SKIP() << "needs the private session of scripts/with-test-env.sh (its own keyring)";
  const std::string key = random_key();
  service.answer("/v1/auth/me", {200, R"({"email":"ada@example.com"})"});
  service.answer("/v1/voice/transcribe", {200, R"({"text":"hello there","language":"en"})"});

  auto signed_in = ctl_run("set_api_key {\"apiKey\":\"  " + key + "\\n\"}\nverify_api_key\nauth_status\n");
  ASSERT_EQ(signed_in.exit_code, 0) << signed_in.err;
  auto out = answers(signed_in.out);
  ASSERT_EQ(out.size(), 3u) << signed_in.out;
  for (const auto& answer : out) EXPECT_EQ(answer["result"], status(true, true, "ada@example.com")) << answer;

  // Another process finds the key the command-line tool stored.
  platform::SecretKeyStore keyring;
  auto wav = audio::samples_to_wav_bytes(std::vector<float>(1600, 0.25f));
  ASSERT_TRUE(wav);
  ::setenv("HOLLOWPEAK_API_BASE", service.base_url().c_str(), 1);
  auto transcript = engine_cloud::transcribe(&keyring, *wav, "en");
  ::unsetenv("HOLLOWPEAK_API_BASE");
  ASSERT_TRUE(transcript) << transcript.error();
  EXPECT_EQ(transcript->text, "hello there");

  auto signed_out = ctl_run("auth_status\nclear_api_key\n");
  ASSERT_EQ(signed_out.exit_code, 0) << signed_out.err;
  out = answers(signed_out.out);
  ASSERT_EQ(out.size(), 2u) << signed_out.out;
  EXPECT_EQ(out[1]["result"], status(false, false, std::nullopt));
  auto left = keyring.get();
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(*left, std::nullopt);

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 5u);  // set, verify, status, transcribe, status
  for (const auto& request : requests) EXPECT_EQ(request.header("Authorization"), "Bearer " + key);

  ASSERT_TRUE(std::filesystem::exists(home / "dev.murmurly.app/murmurly.sqlite"));
  EXPECT_EQ(files_holding(home.path(), key), std::vector<std::filesystem::path>{});
  EXPECT_EQ(outputs.str().find(key), std::string::npos) << outputs.str();
}

}  // namespace
}  // namespace murmurly
