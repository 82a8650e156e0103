// Files sent to the cloud service, against a stand-in service on 127.0.0.1:
// a long file goes up in pieces of at most ten minutes whose texts are
// joined, and a piece that fails is tried again as downloads are.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "account/memory_keystore.h"
#include "account/mock_hollowpeak.h"
#include "app/startup.h"
#include "engines/cloud_engine.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "transcripts/file_transcriber.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPath = "/v1/voice/transcribe";
// Size of a plain PCM WAV header, subtracted from an upload to leave only its samples.
constexpr std::size_t kWavHeader = 44;

// The text is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
testing::Reply text_reply(const std::string& text) { return {200, R"({"text": ")" + text + R"("})"}; }

class CloudPieces : public ::testing::Test {
 protected:
  // Points the client at the local service and gives the app a key store that holds a key; both
  // must be in place before transcribe() runs.
  void SetUp() override {
    ::setenv("HOLLOWPEAK_API_BASE", service.base_url().c_str(), 1);
    app.platform.keys = &keys;
  }
  void TearDown() override { ::unsetenv("HOLLOWPEAK_API_BASE"); }

  // Makes a mono 300 Hz sine at 16000 samples a second, the rate the sample counts below rely on.
  // The name follows from the length, so 3 seconds give "3.flac", which the expected errors quote.
  fs::path tone(int seconds) {
    const fs::path path = dir / (std::to_string(seconds) + ".flac");
    auto made = testing::run_process({"/usr/bin/sox", "-q", "-n", "-r", "16000", "-c", "1", path.string(), "synth",
                                      std::to_string(seconds), "sine", "300", "vol", "0.2"},
                                     {});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
  }

  Result<transcripts::Transcript> transcribe(const fs::path& path) {
    transcripts::FileJob job;
    job.path = path;
    job.name = path.filename().string();
    job.engine = "cloud";
    transcripts::UploadLimits limits;
    limits.stall = 5s;
    // Three delays allow three further tries, so a piece is sent at most four times; milliseconds
    // keep the test quick.
    limits.retry_delays = {10ms, 20ms, 30ms};
    return transcripts::transcribe_file(app, job, never, {}, limits);
  }

  testing::TempDir dir;
  testing::MockHollowpeak service;
  testing::MemoryKeyStore keys{"hp_test_key"};
  // Members are built in the order declared: app's initializer uses core and dir, so both must
  // stay above it.
  CoreState core;
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {}};
  std::atomic<bool> never = false;
};

TEST_F(CloudPieces, ALongFileGoesUpInPiecesOfAtMostTenMinutesAndTheirTextsAreJoined) {
  // 21 minutes in pieces of at most ten need at least three, one for each reply.
  service.answer_in_turn(kPath, {text_reply("one"), text_reply("two"), text_reply("three")});
  auto transcript = transcribe(tone(21 * 60));
  ASSERT_TRUE(transcript) << transcript.error();
  EXPECT_EQ(transcript->text, "one two three");
  EXPECT_EQ(transcript->engine, "cloud");

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::size_t total_bytes = 0;
  for (const auto& request : requests) {
    const auto parts = testing::form_parts(request);
    ASSERT_FALSE(parts.empty());
    // Two bytes per 16-bit sample.
    const std::size_t samples = (parts[0].data.size() - kWavHeader) / 2;
    EXPECT_LE(samples, 10u * 60 * 16000);
    // The pieces may differ in length, but none may be shorter than a minute. A split of 10, 10
    // and 1 minutes would just pass both bounds: 9,600,000 samples at most, 960,000 at least.
    EXPECT_GE(samples, 60u * 16000);
    total_bytes += parts[0].data.size() - kWavHeader;
  }
  // Nothing lost or sent twice between the pieces.
  EXPECT_EQ(total_bytes / 2, 21u * 60 * 16000);

  // One segment per piece, each where its piece lies in the file.
  ASSERT_EQ(transcript->segments.size(), 3u);
  EXPECT_EQ(transcript->segments[0].start_ms, 0);
  // The exact cut points are left open; the segments only have to touch, start at 0 and end at
  // 1,260,000 ms.
  EXPECT_EQ(transcript->segments[1].start_ms, transcript->segments[0].end_ms);
  EXPECT_EQ(transcript->segments[2].start_ms, transcript->segments[1].end_ms);
  EXPECT_EQ(transcript->segments[2].end_ms, 21 * 60 * 1000);
  EXPECT_EQ(transcript->duration_ms, 21 * 60 * 1000);
}

TEST_F(CloudPieces, AFailedPieceIsTriedAgainOnlyWhenAnotherTryMayGoBetter) {
  // Four attempts are the first try plus the three retries. In "busy every time" the single reply
  // has to serve all four. The "never" replies would turn up as the text if a refused piece were
  // sent again.
  const struct {
    const char* what;
    std::vector<testing::Reply> replies;
    std::size_t attempts;
    std::string outcome;  // the text, or the error
  } cases[] = {
      {"busy, then answered", {{503, "busy"}, {429, "slow down"}, {408, "timeout"}, text_reply("fine")}, 4, "fine"},
      {"busy every time", {{502, "bad gateway"}}, 4,
       "cannot transcribe 3.flac: Cloud transcribe failed: HTTP 502 Bad Gateway: bad gateway"},
      {"refused", {{400, "no such language"}, text_reply("never")}, 1,
       "cannot transcribe 3.flac: Cloud transcribe failed: HTTP 400 Bad Request: no such language"},
      {"signed out", {{401, "who are you"}, text_reply("never")}, 1,
       "cannot transcribe 3.flac: Cloud transcribe failed: HTTP 401 Unauthorized: who are you"},
  };
  // Three seconds fit in one piece, so the number of requests equals the number of attempts.
  const fs::path file = tone(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The service keeps its requests across cases, so each case counts only what it added.
    const std::size_t before = service.requests().size();
    service.answer_in_turn(kPath, c.replies);
    auto transcript = transcribe(file);
    EXPECT_EQ(transcript ? transcript->text : transcript.error(), c.outcome);
    EXPECT_EQ(service.requests().size() - before, c.attempts);
  }
}

TEST_F(CloudPieces, WithoutAKeyNothingIsSent) {
  testing::MemoryKeyStore empty;
  // Replaces the store with a key that SetUp installed.
  app.platform.keys = &empty;
  auto transcript = transcribe(tone(3));
  ASSERT_FALSE(transcript);
  EXPECT_EQ(transcript.error(), std::string("cannot transcribe 3.flac: ") + engine_cloud::kSignInFirst);
  // The missing key has to be noticed before the upload, not through a 401 from the service.
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace murmurly
