// Model downloads against a real loopback server: progress events, the final
// file appearing only when whole, cancelling, and the failures that must keep
// what is already on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "runtime/command_handler.h"
#include "app/command_table.h"
#include "app/startup.h"
#include "fixtures/http_server.h"
#include "fixtures/temp_dir.h"
#include "models/catalog.h"
#include "models/download.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::DownloadEvent;
using testing::HttpConnection;
using testing::HttpRequest;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Distinct bytes everywhere, so a reordered or repeated chunk would show.
std::string model_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

// Writes the body in pieces with pauses, so the client sees several chunks.
bool send_in_pieces(HttpConnection& conn, std::string_view body, std::size_t piece = 16 * 1024) {
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (!conn.send(body.substr(at, piece))) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Every "model-download" event, in order of arrival.
class EventLog {
 public:
  explicit EventLog(EventBus& bus)
      : subscription_(bus.subscribe([this](const std::string& event, const Json& payload) {
          if (event != models::kDownloadEvent) return;
          std::lock_guard lock(mutex_);
          events_.push_back(payload);
          changed_.notify_all();
        })) {}

  std::vector<DownloadEvent> events() const {
    std::lock_guard lock(mutex_);
    std::vector<DownloadEvent> decoded;
    for (const auto& e : events_)
      decoded.push_back({e["name"].get<std::string>(), e["bytes"].get<std::uint64_t>(),
                         e["total"].get<std::uint64_t>(), e["done"].get<bool>(),
                         e["error"].is_null() ? std::nullopt : std::optional(e["error"].get<std::string>())});
    return decoded;
  }
  std::vector<Json> payloads() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool wait_for_any(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !events_.empty(); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
  EventBus::Subscription subscription_;
};

constexpr std::size_t kModelSize = 600 * 1024;

// The model repository as the tests need it, one behaviour per file name.
class ModelServer {
 public:
  ModelServer()
      : body_(model_bytes(kModelSize)),
        server_([this](const HttpRequest& req, HttpConnection& conn) { route(req, conn); }) {}
  ~ModelServer() { release_held(); }

  std::string base() const { return server_.base_url() + "/models"; }
  std::size_t request_count() const { return server_.requests().size(); }
  const std::string& body() const { return body_; }
  // Lets the held bodies (ggml-medium.en) finish.
  void release_held() {
    std::lock_guard lock(mutex_);
    released_ = true;
    release_.notify_all();
  }

 private:
  void route(const HttpRequest& req, HttpConnection& conn) {
    const std::string& path = req.target;
    if (path == "/models/ggml-tiny.en.bin") {  // announced length
      conn.send_head(200, {{"Content-Length", std::to_string(body_.size())}});
      send_in_pieces(conn, body_);
    } else if (path == "/models/ggml-tiny.bin") {  // no length: the end of the connection ends the body
      conn.send_head(200, {});
      send_in_pieces(conn, body_);
    } else if (path == "/models/ggml-base.en.bin") {
      conn.respond(404, "Entry not found");
    } else if (path == "/models/ggml-small.bin") {  // moved elsewhere
      conn.respond(302, "", "text/plain", {{"Location", "/mirror/ggml-tiny.en.bin"}});
    } else if (path == "/mirror/ggml-tiny.en.bin") {
      conn.respond(200, body_, "application/octet-stream");
    } else if (path == "/models/ggml-small.en.bin") {  // the connection breaks mid-body
      conn.send_head(200, {{"Content-Length", std::to_string(body_.size())}});
      send_in_pieces(conn, std::string_view(body_).substr(0, body_.size() / 3));
    } else if (path == "/models/ggml-base.bin") {  // a slow body that never ends by itself
      conn.send_head(200, {{"Content-Length", std::to_string(100 * body_.size())}});
      for (int i = 0; i < 3000 && conn.send(std::string_view(body_).substr(0, 4096)); ++i)
        std::this_thread::sleep_for(10ms);
    } else if (path == "/models/ggml-medium.en.bin") {  // one piece, the rest when released
      conn.send_head(200, {{"Content-Length", std::to_string(body_.size())}});
      conn.send(std::string_view(body_).substr(0, 1000));
      {
        std::unique_lock lock(mutex_);
        release_.wait(lock, [&] { return released_; });
      }
      conn.send(std::string_view(body_).substr(1000));
    } else {
      conn.respond(404, "");
    }
  }

  std::string body_;
  std::mutex mutex_;
  std::condition_variable release_;
  bool released_ = false;
  testing::HttpServer server_;
};

class Download : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv(models::kBaseUrlVariable, server.base().c_str(), 1); }
  void TearDown() override { ::unsetenv(models::kBaseUrlVariable); }

  fs::path models() const { return dir.path() / "models"; }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    if (fs::exists(models()))
      for (const auto& entry : fs::directory_iterator(models())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<Json> call(CommandHandler& handler, std::string_view name, Json args) {
    std::promise<Result<Json>> answer;
    auto future = answer.get_future();
    EXPECT_TRUE(handler.dispatch(name, std::move(args), [&](Result<Json> r) { answer.set_value(std::move(r)); }));
    if (future.wait_for(20s) != std::future_status::ready) return fail("no answer");
    return future.get();
  }

  ModelServer server;
  testing::TempDir dir;
  CoreState core;
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {}};
  EventLog log{core.events};
};

TEST_F(Download, ProgressGrowsToTheWholeFileWhichAloneRemains) {
  struct Case {
    const char* model;
    bool announces_length;
  };
  for (const Case& c : {Case{"ggml-tiny.en", true}, Case{"ggml-tiny", false}, Case{"ggml-small", true}}) {
    SCOPED_TRACE(c.model);
    std::size_t seen = log.events().size();
    auto downloaded = models::download_model(app, c.model);
    ASSERT_TRUE(downloaded) << downloaded.error();

    auto events = log.events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(seen));
    ASSERT_GE(events.size(), 2u);
    const std::uint64_t total = c.announces_length ? kModelSize : 0;
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i], (DownloadEvent{c.model, events[i].bytes, total, false, std::nullopt}));
      EXPECT_GT(events[i].bytes, previous);
      EXPECT_LE(events[i].bytes - previous, models::kDownloadChunkBytes);  // one buffer held at a time
      previous = events[i].bytes;
    }
    EXPECT_EQ(events.back(), (DownloadEvent{c.model, kModelSize, total, true, std::nullopt}));
    EXPECT_EQ(read_file(models() / (std::string(c.model) + ".bin")), server.body());
    EXPECT_FALSE(fs::exists(models() / (std::string(c.model) + ".bin.part")));
  }
  EXPECT_EQ(json::dump(log.payloads().back()),
            "{\"name\":\"ggml-small\",\"bytes\":614400,\"total\":614400,\"done\":true,\"error\":null}");
  EXPECT_EQ(files(), (std::vector<std::string>{"ggml-small.bin", "ggml-tiny.bin", "ggml-tiny.en.bin"}));
}

TEST_F(Download, ErrorStatusCreatesNoFileAndSendsNoEvent) {
  auto downloaded = models::download_model(app, "ggml-base.en");
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), "download failed: HTTP 404 Not Found");
  EXPECT_TRUE(log.events().empty());
  EXPECT_TRUE(files().empty());
}

TEST_F(Download, UnknownNamesTouchNeitherNetworkNorFiles) {
  for (const char* name : {"ggml-huge", "GGML-TINY", "ggml-tiny.bin", "", "..", "../ggml-tiny", "ggml-tiny/../x",
                           "/tmp/ggml-tiny"}) {
    auto downloaded = models::download_model(app, name);
    ASSERT_FALSE(downloaded) << name;
    EXPECT_EQ(downloaded.error(), std::string("unknown model: ") + name);
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(fs::exists(models()));
  EXPECT_TRUE(log.events().empty());
}

TEST_F(Download, CancelStopsAtTheNextChunkAndRemovesThePartialFile) {
  auto download = std::async(std::launch::async, [&] { return models::download_model(app, "ggml-base"); });
  ASSERT_TRUE(log.wait_for_any(10s));
  EXPECT_TRUE(fs::exists(models() / "ggml-base.bin.part"));
  models::cancel_download("ggml-base");
  ASSERT_EQ(download.wait_for(10s), std::future_status::ready);
  auto result = download.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled");

  auto events = log.events();
  ASSERT_GE(events.size(), 2u);
  const DownloadEvent& last_progress = events[events.size() - 2];
  EXPECT_EQ(events.back(),
            (DownloadEvent{"ggml-base", last_progress.bytes, 100 * kModelSize, false, std::string("cancelled")}));
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].error, std::nullopt);
  EXPECT_TRUE(files().empty());
}

TEST_F(Download, CancelForAModelNotDownloadingIsForgotten) {
  models::cancel_download("ggml-tiny.en");
  ASSERT_TRUE(models::download_model(app, "ggml-tiny.en"));
  EXPECT_TRUE(log.events().back().done);
  EXPECT_EQ(read_file(models() / "ggml-tiny.en.bin"), server.body());
}

TEST_F(Download, BrokenConnectionKeepsThePartialFileAndTheInstalledModel) {
  fs::create_directories(models());
  std::ofstream(models() / "ggml-small.en.bin") << "the installed model";

  auto downloaded = models::download_model(app, "ggml-small.en");
  ASSERT_FALSE(downloaded);
  EXPECT_NE(downloaded.error(), "");
  EXPECT_NE(downloaded.error(), "cancelled");

  auto events = log.events();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) EXPECT_EQ(e, (DownloadEvent{"ggml-small.en", e.bytes, kModelSize, false, std::nullopt}));
  EXPECT_LT(events.back().bytes, kModelSize);
  EXPECT_EQ(read_file(models() / "ggml-small.en.bin.part"), server.body().substr(0, events.back().bytes));
  EXPECT_EQ(read_file(models() / "ggml-small.en.bin"), "the installed model");
}

TEST_F(Download, InstalledModelIsReplacedOnlyWhenTheNewOneIsWhole) {
  fs::create_directories(models());
  std::ofstream(models() / "ggml-medium.en.bin") << "the installed model";
  auto download = std::async(std::launch::async, [&] { return models::download_model(app, "ggml-medium.en"); });
  ASSERT_TRUE(log.wait_for_any(10s));
  EXPECT_EQ(read_file(models() / "ggml-medium.en.bin"), "the installed model");
  server.release_held();
  auto result = download.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(models() / "ggml-medium.en.bin"), server.body());
  EXPECT_EQ(files(), std::vector<std::string>{"ggml-medium.en.bin"});
}

TEST_F(Download, OtherCommandsAnswerAndASecondDownloadIsRefusedMeanwhile) {
  CommandHandler handler(app, core.workers, command_table());
  std::promise<Result<Json>> first;
  ASSERT_TRUE(handler.dispatch("download_model", Json{{"name", "ggml-medium.en"}},
                               [&](Result<Json> r) { first.set_value(std::move(r)); }));
  ASSERT_TRUE(log.wait_for_any(10s));

  auto second = call(handler, "download_model", Json{{"name", "ggml-medium.en"}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), models::already_downloading_text("ggml-medium.en"));
  auto listed = call(handler, "list_models", Json::object());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)[6]["name"], "ggml-medium.en");
  auto other = call(handler, "download_model", Json{{"name", "ggml-tiny.en"}});
  EXPECT_TRUE(other) << other.error();

  server.release_held();
  auto finished = first.get_future().get();
  EXPECT_TRUE(finished) << finished.error();
  // Once ended, the model can be downloaded again.
  EXPECT_TRUE(call(handler, "download_model", Json{{"name", "ggml-medium.en"}}));
}

}  // namespace
}  // namespace murmurly
