// The cloud engine against a stand-in Hollowpeak service on 127.0.0.1: the
// upload as the service receives it, and how each kind of reply is read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "account/memory_keystore.h"
#include "account/mock_hollowpeak.h"
#include "audio/wav.h"
#include "engines/cloud_engine.h"

namespace murmurly {
namespace {

using testing::FormPart;
using testing::MemoryKeyStore;
using testing::MockHollowpeak;
using testing::Reply;

constexpr const char* kPath = "/v1/voice/transcribe";

class CloudEngine : public ::testing::Test {
 protected:
  void SetUp() override { point_at(service.base_url()); }
  // The variable would outlive the fixture and point code that runs later in this process at a
  // service that is gone.
  void TearDown() override { ::unsetenv("HOLLOWPEAK_API_BASE"); }
  static void point_at(const std::string& base) { ::setenv("HOLLOWPEAK_API_BASE", base.c_str(), 1); }

  Result<engine_cloud::CloudResponse> transcribe(std::string_view language = "auto") {
    return engine_cloud::transcribe(&keys, wav, language);
  }

  // Every byte value, so any re-encoding on the way would show.
  std::vector<std::uint8_t> wav = [] {
    std::vector<float> samples;
    // 97 is odd, so the low byte of i takes all 256 values within 256 steps, and the loop makes
    // 676 of them across the 16-bit range.
    for (int i = -32768; i < 32768; i += 97) samples.push_back(static_cast<float>(i) / 32768.0f);
    return *audio::samples_to_wav_bytes(samples);
  }();
  MemoryKeyStore keys{"hp-live-123"};
  MockHollowpeak service;
};

TEST_F(CloudEngine, UploadsTheRecordingAsAMultipartFormWithTheBearerKey) {
  // The base ends in two extra slashes, yet the target checked below is exactly kPath, so the
  // engine has to drop them before joining the two.
  point_at(service.base_url() + "//");
  service.answer(kPath, {200, R"({"text":"hello"})"});
  ASSERT_TRUE(transcribe("de"));

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, kPath);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer hp-live-123");
  std::string wav_bytes(wav.begin(), wav.end());
  // The order of the parts counts too. The plain fields must carry neither a file name nor a
  // content type, hence the two nullopt values.
  std::vector<FormPart> expected = {
      {"audio", "audio.wav", "audio/wav", wav_bytes},
      {"language", std::nullopt, std::nullopt, "de"},
      {"source", std::nullopt, std::nullopt, "murmurly"},
  };
  EXPECT_EQ(testing::form_parts(requests[0]), expected);
}

TEST_F(CloudEngine, SendsTheLanguageUnlessItIsExactlyAuto) {
  struct Case {
    std::string language;
    std::vector<std::string> names;
  };
  // The exact lower-case word leaves the language part out; a capital letter or an empty string is
  // passed on unchanged, giving three parts instead of two.
  const Case cases[] = {
      {"auto", {"audio", "source"}},
      {"en", {"audio", "language", "source"}},
      {"Auto", {"audio", "language", "source"}},
      {"", {"audio", "language", "source"}},
  };
  service.answer(kPath, {200, R"({"text":"x"})"});
  for (const auto& c : cases) {
    ASSERT_TRUE(transcribe(c.language)) << c.language;
    // The service keeps the requests of earlier rounds, so this round's is at the back.
    auto parts = testing::form_parts(service.requests().back());
    std::vector<std::string> names;
    for (const auto& part : parts) names.push_back(part.name);
    EXPECT_EQ(names, c.names) << "language \"" << c.language << "\"";
    if (parts.size() == 3) {
      EXPECT_EQ(parts[1].data, c.language);
    }
  }
}

TEST_F(CloudEngine, ReadsTheReplyStrictly) {
  struct Case {
    Reply reply;
    std::string text;                     // expected transcription, or
    std::optional<std::string> language;  //
    std::string error;                    // the expected error when not empty
  };
  const std::string decode = "error decoding response body";
  // A 201 is read like a 200, and null or unknown extra fields are accepted, but a missing, null
  // or repeated text or a wrongly typed field fails the whole reply. On an error status the body
  // is quoted, not parsed. In the 400 row \xff and \xfe become one U+FFFD each, while the cut-off
  // sequence \xe2\x82 becomes a single one.
  const Case cases[] = {
      {{200, R"({"text":"hello"})"}, "hello", std::nullopt, ""},
      {{200, R"({"text":"hallo","language":"de","duration_ms":1234})"}, "hallo", "de", ""},
      {{201, R"({"text":"ok","language":null,"duration_ms":null,"extra":[1,{"a":2}]})"}, "ok", std::nullopt, ""},
      {{200, R"({"language":"en"})"}, "", std::nullopt, decode},
      {{200, R"({"text":null})"}, "", std::nullopt, decode},
      {{200, R"({"text":"a","text":"b"})"}, "", std::nullopt, decode},
      {{200, R"({"text":"a","duration_ms":12.5})"}, "", std::nullopt, decode},
      {{200, R"({"text":"a","duration_ms":"12"})"}, "", std::nullopt, decode},
      {{200, R"({"text":"a","language":5})"}, "", std::nullopt, decode},
      {{200, R"(["text"])"}, "", std::nullopt, decode},
      {{200, "hello"}, "", std::nullopt, decode},
      {{200, ""}, "", std::nullopt, decode},
      {{401, "invalid key"}, "", std::nullopt, "Cloud transcribe failed: HTTP 401 Unauthorized: invalid key"},
      {{500, ""}, "", std::nullopt, "Cloud transcribe failed: HTTP 500 Internal Server Error: "},
      {{503, R"({"text":"busy"})"}, "", std::nullopt,
       R"(Cloud transcribe failed: HTTP 503 Service Unavailable: {"text":"busy"})"},
      {{400, "bad \xff\xfe byte \xe2\x82"}, "", std::nullopt,
       "Cloud transcribe failed: HTTP 400 Bad Request: bad \uFFFD\uFFFD byte \uFFFD"},
      {{599, "odd"}, "", std::nullopt, "Cloud transcribe failed: HTTP 599 <unknown status code>: odd"},
  };
  for (const auto& c : cases) {
    service.answer(kPath, c.reply);
    auto result = transcribe();
    SCOPED_TRACE(c.reply.body);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->text, c.text);
      EXPECT_EQ(result->language, c.language);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST_F(CloudEngine, WithoutAKeyAsksToSignInAndSendsNothing) {
  const std::string sign_in =
      "Sign in to Hollowpeak to use cloud transcription. Settings \xE2\x86\x92 Account \xE2\x86\x92 Sign in.";
  MemoryKeyStore empty;
  MemoryKeyStore broken{"hp-live-123"};
  // This store does hold a key, but reading it fails; the caller still gets the sign-in text and
  // not the keyring message.
  broken.fail_with("Keyring error: locked");
  for (platform::KeyStore* store : {static_cast<platform::KeyStore*>(&empty), static_cast<platform::KeyStore*>(&broken),
                                    static_cast<platform::KeyStore*>(nullptr)}) {
    auto result = engine_cloud::transcribe(store, wav, "auto");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), sign_in);
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(CloudEngine, AnUnreachableServiceNamesTheAddress) {
  std::string base;
  {
    MockHollowpeak gone;
    // Copied out while the service lives; the test relies on nothing listening there once the
    // block ends.
    base = gone.base_url();
  }
  point_at(base + "/");
  auto result = transcribe();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "error sending request for url (" + base + kPath + ")");
}

TEST_F(CloudEngine, AKeyThatWouldBreakTheHeaderIsNotSent) {
  // The line break would end the Authorization header and begin another one, so the key is refused
  // before a request goes out.
  MemoryKeyStore injected{"hp-live-123\r\nX-Extra: 1"};
  auto result = engine_cloud::transcribe(&injected, wav, "auto");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "API key must not contain control characters");
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace murmurly
