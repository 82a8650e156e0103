// Outside services misbehaving: a session bus without a keyring daemon on it,
// and the cloud service answering slowly, with garbage, or not at all. Every
// case ends with a clear text (or the text, for the slow service) and the
// application carries on.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "account/memory_keystore.h"
#include "account/mock_hollowpeak.h"
#include "app/command_table.h"
#include "app/startup.h"
#include "audio/wav.h"
#include "engines/cloud_engine.h"
#include "faults/ctl_session.h"
#include "fixtures/cloud_dictation_core.h"
#include "fixtures/http_server.h"
#include "fixtures/temp_dir.h"
#include "pipeline/transcribe.h"
#include "store/history.h"

// Puts the application in front of outside services that fail, at three levels. The keyring test
// drives murmurly-ctl as a child process on a private message bus; the CloudFaults tests call the
// cloud engine directly, pointing it at a small local server through an environment variable; the
// last test runs the application core in this process against a mock service that holds its
// answers back. The first two check the texts that reach the user, the last that waiting
// dictations do not block other commands.
extern char** environ;

namespace murmurly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private session bus that activates nothing: no keyring daemon can appear
// on it, as on a desktop where none is installed or it has crashed.
class BareSessionBus {
 public:
  // Starts the daemon and returns once its socket file exists or about 5 seconds have passed (200
  // waits of 25 ms). It does not report failure; callers must ask running().
  explicit BareSessionBus(const fs::path& dir) : socket_(dir / "bus") {
    const fs::path config = dir / "bus.conf";
    // The temporary stream is closed at the end of this statement, so the configuration is
    // complete on disk before the daemon starts.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << socket_.string()
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    // argv needs writable char pointers, so the arguments are named strings that live until the
    // spawn returns. --nofork keeps pid_ the daemon's own process, which the destructor signals
    // and waits for.
    std::string program = "dbus-daemon", nofork = "--nofork", config_arg = "--config-file=" + config.string();
    char* argv[] = {program.data(), nofork.data(), config_arg.data(), nullptr};
    // Returns an error number instead of setting errno, and may leave pid_ unspecified on failure,
    // hence the reset to -1.
    if (::posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    for (int i = 0; i < 200 && pid_ > 0 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(25ms);
  }
  ~BareSessionBus() {
    // This guard matters: kill with -1 would signal every process the user may signal, not none.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0 && fs::exists(socket_); }
  std::string address() const { return "unix:path=" + socket_.string(); }

 private:
  fs::path socket_;
  pid_t pid_ = -1;
};

// Commands that must change the keyring fail with a text, while auth_status reports that nothing
// is configured instead of an error, and get_settings is unaffected.
TEST(ServiceFaults, WithoutAKeyringDaemonTheAccountCommandsSaySoAndTheRestWorks) {
  testing::TempDir home;
  // Declared after home, so the daemon is stopped before the directory with its socket is removed.
  BareSessionBus bus(home.path());
  if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";

  testing::CtlSession ctl(MURMURLY_CTL_PATH,
                          {home.path(), {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}, std::nullopt, std::nullopt});
  for (const char* line : {R"(set_api_key {"apiKey":"hp-key"})", "clear_api_key", "auth_status", "get_settings"})
    ctl.send(line);
  // The input ends with the commands just sent, so the session must still answer them before it
  // exits with 0.
  ctl.close_input();
  for (const char* command : {"set_api_key", "clear_api_key"}) {
    auto answer = ctl.answer(command, 60s);
    ASSERT_TRUE(answer) << command << ": " << ctl.error_output();
    ASSERT_TRUE(answer->contains("error")) << answer->dump();
    // Only the beginning is compared; the detail in the parentheses is left open.
    EXPECT_TRUE((*answer)["error"].get<std::string>().starts_with(
        "No keyring is available: the Secret Service could not be reached ("))
        << answer->dump();
  }
  auto status = ctl.answer("auth_status", 60s);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["result"], (Json{{"configured", false}, {"verified", false}, {"email", nullptr}}));
  auto settings = ctl.answer("get_settings", 60s);
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->contains("result")) << settings->dump();
  EXPECT_EQ(ctl.wait(), 0) << ctl.error_output();
}

class CloudFaults : public ::testing::Test {
 protected:
  // The base URL is set just for this call and removed before returning, so no test sees the
  // address of another's server.
  Result<engine_cloud::CloudResponse> transcribe(const std::string& base) {
    ::setenv("HOLLOWPEAK_API_BASE", base.c_str(), 1);
    auto wav = audio::samples_to_wav_bytes(std::vector<float>(8000, 0.2f));
    auto reply = engine_cloud::transcribe(&keys, *wav, "auto");
    ::unsetenv("HOLLOWPEAK_API_BASE");
    return reply;
  }
  // Already holds a key, so these tests need no keyring and the engine gets as far as sending its
  // request.
  testing::MemoryKeyStore keys{std::string("hp-test-key")};
};

TEST_F(CloudFaults, ASlowAnswerIsWaitedFor) {
  testing::HttpServer service([](const testing::HttpRequest&, testing::HttpConnection& conn) {
    std::this_thread::sleep_for(3s);
    conn.respond(200, R"({"text":"worth the wait"})", "application/json");
  });
  auto reply = transcribe(service.base_url());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text, "worth the wait");
}

// A 200 whose body cannot be decoded gives one fixed text whatever is wrong with it. Other
// statuses give the code, its name and the body, with ill-formed bytes replaced: "busy \xFF" ends
// in U+FFFD.
TEST_F(CloudFaults, GarbageAndFailuresGiveTheirTexts) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string error;
  };
  // The binary noise is built with an explicit length of 4 because its first byte is NUL, which
  // would otherwise end the string at once.
  const Case cases[] = {
      {"not JSON", 200, "<html>gateway</html>", "error decoding response body"},
      {"JSON cut short", 200, R"({"text":"hel)", "error decoding response body"},
      {"text of the wrong type", 200, R"({"text":42})", "error decoding response body"},
      {"invalid UTF-8", 200, "{\"text\":\"caf\xC3\"}", "error decoding response body"},
      {"binary noise", 200, std::string("\0\xFF\xFE\x01", 4), "error decoding response body"},
      {"server error", 500, "<html>oops</html>", "Cloud transcribe failed: HTTP 500 Internal Server Error: <html>oops</html>"},
      {"unavailable, ill-formed body", 503, "busy \xFF", "Cloud transcribe failed: HTTP 503 Service Unavailable: busy \uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::HttpServer service([&](const testing::HttpRequest&, testing::HttpConnection& conn) {
      conn.respond(c.status, c.body, "application/json");
    });
    auto reply = transcribe(service.base_url());
    ASSERT_FALSE(reply) << reply->text;
    EXPECT_EQ(reply.error(), c.error);
  }
}

TEST_F(CloudFaults, NoAnswerAtAllGivesAnErrorNamingTheProblem) {
  {
    SCOPED_TRACE("nothing listening");
    std::string base;
    {
      // Borrows a port the system considered free, then gives it up at the end of the block, so
      // the address is valid but nobody answers there.
      testing::HttpServer closed([](const testing::HttpRequest&, testing::HttpConnection&) {});
      base = closed.base_url();
    }
    auto reply = transcribe(base);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "error sending request for url (" + base + "/v1/voice/transcribe)");
  }
  {
    SCOPED_TRACE("connection closed without an answer");
    // The handler returns without writing a reply. The client did connect this time, yet the
    // expected text is the same as when nothing listens.
    testing::HttpServer hangs_up([](const testing::HttpRequest&, testing::HttpConnection&) {});
    auto reply = transcribe(hangs_up.base_url());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "error sending request for url (" + hangs_up.base_url() + "/v1/voice/transcribe)");
  }
}

// A service that takes the upload and then says nothing. A dictation has no
// time limit of its own (a long recording takes the service a while), so
// the dictations wait; they must hold nothing the rest of the application
// needs meanwhile. More of them than the database has pooled connections
// are waiting while other commands, reads and writes, are answered; once the
// service speaks, every dictation completes and is recorded.
TEST(SilentCloudService, HoldsUpOnlyTheDictationsWaitingForIt) {
  testing::MockHollowpeak service;
  // With stall set, the mock records each request but holds the answer until release().
  service.answer("/v1/voice/transcribe", {200, R"({"text":"at last","language":"en"})", /*stall=*/true});
  testing::TempDir dir;
  testing::CloudDictationCore cloud(service.base_url(), dir.path());
  ASSERT_TRUE(cloud.start());
  CoreState& core = cloud.core;
  AppHandle& app = cloud.app;

  constexpr int kWaiting = 6;
  // std::launch::async gives each dictation its own thread at once; a deferred one would not start
  // before get(), and its upload would never be counted below.
  std::vector<std::future<Result<std::string>>> dictations;
  for (int i = 0; i < kWaiting; ++i)
    dictations.push_back(std::async(std::launch::async, [&] {
      return transcribe::run_transcription(app, std::vector<float>(16000, 0.2f), 1000);
    }));
  // Waits up to 10 seconds for the six uploads. Commands sent earlier could be answered before the
  // dictations are really waiting, which would prove nothing.
  for (int i = 0; i < 200 && service.requests().size() < kWaiting; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(service.requests().size(), static_cast<std::size_t>(kWaiting)) << "not every upload reached the service";

  CommandHandler handler(app, core.workers, command_table());
  const char* upsert_args =
      R"({"entry":{"id":"","spoken":"a","replacement":"b","caseSensitive":false,"enabled":true,"updatedAt":""}})";
  // Reads and a write that go through the normal command dispatch while the six dictations are
  // still open.
  for (auto [name, args] : {std::pair{"list_history", "{\"limit\":10}"}, std::pair{"upsert_entry", upsert_args},
                            std::pair{"get_settings", "{}"}, std::pair{"summary", "{}"}}) {
    SCOPED_TRACE(name);
    // dispatch() hands its result to a callback; the promise brings it back to this thread, where
    // the wait can have a time limit.
    std::promise<Result<Json>> answered;
    auto answer = answered.get_future();
    ASSERT_TRUE(handler.dispatch(name, *json::parse(args), [&](Result<Json> r) { answered.set_value(std::move(r)); }));
    // Generous: an answer that does not come at all is the fault.
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << "a command waits for the silent service";
    auto result = answer.get();
    EXPECT_TRUE(result) << result.error();
  }
  // Still unfinished after the commands were answered, so those answers came during the silence
  // and not after it.
  for (auto& dictation : dictations) EXPECT_EQ(dictation.wait_for(0s), std::future_status::timeout);

  service.release();
  for (auto& dictation : dictations) {
    auto text = dictation.get();
    // Folds success and failure into one string, so a failed dictation shows its error text in the
    // test output.
    EXPECT_EQ(text ? *text : "error: " + text.error(), "at last");
  }
  ::unsetenv("HOLLOWPEAK_API_BASE");
  auto history = list_history(**core.db.pool(), kMaxHistoryLimit);
  ASSERT_TRUE(history);
  // One entry per dictation: none was lost or recorded twice when the six finished together.
  EXPECT_EQ(history->size(), static_cast<std::size_t>(kWaiting));
}

}  // namespace
}  // namespace murmurly
