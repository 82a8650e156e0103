// Model downloads against a real loopback server: progress events, the final
// file appearing only when whole and matching its digest, cancelling,
// resuming, retrying, and the failures that must keep what is already on disk.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/command_table.h"
#include "app/startup.h"
#include "fixtures/file_contents.h"
#include "fixtures/http_server.h"
#include "fixtures/model_digests.h"
#include "fixtures/temp_dir.h"
#include "models/catalog.h"
#include "models/checksums.h"
#include "models/download.h"
#include "models/model_files.h"
#include "models/sha1.h"
#include "runtime/command_handler.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::DownloadEvent;
using testing::FileReply;
using testing::HttpConnection;
using testing::HttpRequest;
using testing::sha1_of;
using testing::write_checksums;

using testing::read_file;

// Distinct bytes everywhere, so a reordered or repeated chunk would show.
std::string model_bytes(std::size_t size) {
  // The factor 7 is odd, so i * 7 alone repeats every 256 bytes and two swapped 4096-byte blocks
  // would look the same. The i / 251 term breaks that: byte 0 is 0, but byte 256 is (1792 + 1) &
  // 0xff = 1. The whole pattern repeats only after 251 * 256 = 64256 bytes, which is no multiple
  // of a usual buffer size.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

// Short enough that no test waits long: a silent server is given up after 2 s.
const models::DownloadLimits kQuick{std::chrono::seconds(2), {10ms, 20ms, 40ms}};

// Writes the body in pieces with pauses, so the client sees several chunks.
bool send_in_pieces(HttpConnection& conn, std::string_view body, std::size_t piece = 16 * 1024) {
  // substr clamps the last piece: 614400 bytes in pieces of 16384 make 37 full ones and one of
  // 8192. A failed send means the client has gone, so the rest is dropped.
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (!conn.send(body.substr(at, piece))) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Every "model-download" event, in order of arrival.
class EventLog {
 public:
  // The callback captures this and takes the mutex, because downloads may publish from another
  // thread than the one that reads the log. Events with other names are left out, so tests may
  // index and count the log directly.
  explicit EventLog(EventBus& bus)
      : subscription_(bus.subscribe([this](const std::string& event, const Json& payload) {
          if (event != models::kDownloadEvent) return;
          std::lock_guard lock(mutex_);
          events_.push_back(payload);
          changed_.notify_all();
        })) {}

  // Decodes each payload into the struct the tests compare with. A JSON null in "error" becomes
  // nullopt, so an event without an error differs from one with an empty text. A missing field or
  // one of another type throws here and fails the test.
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
  // The predicate looks at the whole log, so an event that came before the call counts too and no
  // wake-up can be missed. After a first download in the same test it returns at once, since the
  // log is never cleared.
  bool wait_for_any(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !events_.empty(); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
  // Declared last so that the mutex, the condition and the vector exist before the first callback
  // can run, and so that the subscription is destroyed before them.
  EventBus::Subscription subscription_;
};

// 614400 bytes, the number that the JSON text in the first test spells out.
constexpr std::size_t kModelSize = 600 * 1024;

// The model repository as the tests need it, one behaviour per file name.
class ModelServer {
 public:
  // The handler uses the body, the mutex and the flag. It may run as soon as server_ exists, which
  // is why server_ is the last member whatever the order written here.
  ModelServer()
      : body_(model_bytes(kModelSize)),
        server_([this](const HttpRequest& req, HttpConnection& conn) { route(req, conn); }) {}
  // The wait in route has no time limit, so a handler still holding back a body is let go before
  // the mutex and the condition it uses are destroyed.
  ~ModelServer() { release_held(); }

  std::string base() const { return server_.base_url() + "/models"; }
  std::size_t request_count() const { return server_.requests().size(); }
  const std::string& body() const { return body_; }
  // Lets the held bodies (ggml-medium.en) finish.
  void release_held() {
    std::lock_guard lock(mutex_);
    // The flag is never set back, so later requests for the same file get the whole body without
    // waiting. The test that downloads ggml-medium.en a second time relies on this.
    released_ = true;
    release_.notify_all();
  }

 private:
  // The path alone picks the behaviour, so a test chooses its scenario by the model name it
  // downloads. Several requests may be in here at once: body_ is only read, and released_ is
  // touched under the mutex.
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
      // The client has to follow the redirect to the next branch, yet the events and the file must
      // still carry the name ggml-small.
      conn.respond(302, "", "text/plain", {{"Location", "/mirror/ggml-tiny.en.bin"}});
    } else if (path == "/mirror/ggml-tiny.en.bin") {
      conn.respond(200, body_, "application/octet-stream");
    } else if (path == "/models/ggml-small.en.bin") {  // the connection breaks mid-body
      conn.send_head(200, {{"Content-Length", std::to_string(body_.size())}});
      // Sends 204800 of the announced 614400 bytes and returns, so the client can tell from the
      // length that the body is incomplete.
      send_in_pieces(conn, std::string_view(body_).substr(0, body_.size() / 3));
    } else if (path == "/models/ggml-base.bin") {  // a slow body that never ends by itself
      // Announces 61440000 bytes, but the loop sends at most 3000 * 4096 = 12288000, over at least
      // 30 seconds. The download therefore cannot complete within a test, and the loop ends early
      // once the client hangs up and send fails.
      conn.send_head(200, {{"Content-Length", std::to_string(100 * body_.size())}});
      for (int i = 0; i < 3000 && conn.send(std::string_view(body_).substr(0, 4096)); ++i)
        std::this_thread::sleep_for(10ms);
    } else if (path == "/models/ggml-medium.en.bin") {  // one piece, the rest when released
      conn.send_head(200, {{"Content-Length", std::to_string(body_.size())}});
      // These first 1000 bytes give the client something to report, so a test can wait for an
      // event and know that the download is under way.
      conn.send(std::string_view(body_).substr(0, 1000));
      {
        // The inner scope gives the mutex back before the long send. The predicate also covers a
        // release that came before the request.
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
  // The environment is shared by the whole process, so TearDown has to unset both variables or
  // later tests would read this fixture's addresses and lists.
  void SetUp() override {
    ::setenv(models::kBaseUrlVariable, server.base().c_str(), 1);
    // The stand-in host serves the same bytes under every name.
    std::vector<std::pair<std::string, std::string>> bodies;
    // Each catalog name gets the digest of the same body, so a download passes the check whichever
    // name a test picks. Tests about digests write their own list over this one.
    for (const auto& model : models::catalog()) bodies.emplace_back(model.name, server.body());
    write_checksums(checksums, bodies);
    ::setenv(models::kChecksumsVariable, checksums.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(models::kBaseUrlVariable);
    ::unsetenv(models::kChecksumsVariable);
  }

  Status download(std::string_view name, const models::DownloadLimits& limits = kQuick) {
    return models::download_model(app, name, limits);
  }

  fs::path models() const { return dir.path() / "models"; }
  // A missing folder gives an empty list, the same as an empty folder. A test that needs to know
  // the folder was never created must ask fs::exists itself. Sorting is needed because
  // directory_iterator promises no order.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    if (fs::exists(models()))
      for (const auto& entry : fs::directory_iterator(models())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Turns the handler's callback into a return value by waiting up to 20 seconds for the promise.
  // The dispatch is checked with EXPECT_TRUE because ASSERT_TRUE works only in functions that
  // return void.
  Result<Json> call(CommandHandler& handler, std::string_view name, Json args) {
    std::promise<Result<Json>> answer;
    auto future = answer.get_future();
    EXPECT_TRUE(handler.dispatch(name, std::move(args), [&](Result<Json> r) { answer.set_value(std::move(r)); }));
    if (future.wait_for(20s) != std::future_status::ready) return fail("no answer");
    return future.get();
  }

  ModelServer server;
  testing::TempDir dir;
  // The checksum list has a folder of its own, apart from the application's, so it cannot show up
  // among the files a test lists there.
  testing::TempDir lists;
  fs::path checksums = lists.path() / "SHA1SUMS";
  CoreState core;
  // The handle is built from members of core, so core must come first. The same holds for log,
  // which subscribes to core.events and is destroyed before it.
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {}};
  EventLog log{core.events};
};

// The three models cover an announced length, a body ended by the closing connection, and a
// redirect. Each run must give progress events that grow strictly and one final event marked done.
TEST_F(Download, ProgressGrowsToTheWholeFileWhichAloneRemains) {
  struct Case {
    const char* model;
    bool announces_length;
  };
  for (const Case& c : {Case{"ggml-tiny.en", true}, Case{"ggml-tiny", false}, Case{"ggml-small", true}}) {
    SCOPED_TRACE(c.model);
    // The log keeps the events of earlier cases, so the count before the download marks where this
    // case begins, and the erase below cuts off the rest.
    std::size_t seen = log.events().size();
    auto downloaded = download(c.model);
    ASSERT_TRUE(downloaded) << downloaded.error();

    auto events = log.events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(seen));
    // Needs one progress event and the final one. It stops the test here because the loop bound
    // and back() below rely on a log that is not empty.
    ASSERT_GE(events.size(), 2u);
    // Without a Content-Length the total is reported as 0, in the progress events and in the final
    // one, although the final byte count is then known.
    const std::uint64_t total = c.announces_length ? kModelSize : 0;
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i], (DownloadEvent{c.model, events[i].bytes, total, false, std::nullopt}));
      // Starting from 0, this also rules out an event that reports no bytes at all.
      EXPECT_GT(events[i].bytes, previous);
      EXPECT_LE(events[i].bytes - previous, models::kDownloadChunkBytes);  // one buffer held at a time
      previous = events[i].bytes;
    }
    EXPECT_EQ(events.back(), (DownloadEvent{c.model, kModelSize, total, true, std::nullopt}));
    EXPECT_EQ(read_file(models() / (std::string(c.model) + ".bin")), server.body());
    EXPECT_FALSE(fs::exists(models() / (std::string(c.model) + ".bin.part")));
  }
  // Compares the raw text, since the decoded events would hide a changed field order or an error
  // field left out instead of sent as null.
  EXPECT_EQ(json::dump(log.payloads().back()),
            "{\"name\":\"ggml-small\",\"bytes\":614400,\"total\":614400,\"done\":true,\"error\":null}");
  EXPECT_EQ(files(), (std::vector<std::string>{"ggml-small.bin", "ggml-tiny.bin", "ggml-tiny.en.bin"}));
}

// A status that is refused outright is reported through the returned error alone. Events start
// only once a body arrives, so a listener sees nothing of this download.
TEST_F(Download, ErrorStatusCreatesNoFileAndSendsNoEvent) {
  auto downloaded = download("ggml-base.en");
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), "download failed: HTTP 404 Not Found");
  EXPECT_TRUE(log.events().empty());
  EXPECT_TRUE(files().empty());
}

// The names must match the catalog exactly: other case, an added ".bin", an empty name and paths
// that lead out of the folder all fail the same way. The check has to come before the name becomes
// part of a path or an address.
TEST_F(Download, UnknownNamesTouchNeitherNetworkNorFiles) {
  for (const char* name : {"ggml-huge", "GGML-TINY", "ggml-tiny.bin", "", "..", "../ggml-tiny", "ggml-tiny/../x",
                           "/tmp/ggml-tiny"}) {
    auto downloaded = download(name);
    ASSERT_FALSE(downloaded) << name;
    EXPECT_EQ(downloaded.error(), std::string("unknown model: ") + name);
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(fs::exists(models()));
  EXPECT_TRUE(log.events().empty());
}

// Waiting for an event first is essential, because a cancel for a model that is not being
// downloaded has no effect. The server would go on sending for about 30 seconds, so an end within
// 10 comes from the cancel.
TEST_F(Download, CancelStopsAtTheNextChunkAndRemovesThePartialFile) {
  auto running = std::async(std::launch::async, [&] { return download("ggml-base"); });
  ASSERT_TRUE(log.wait_for_any(10s));
  EXPECT_TRUE(fs::exists(models() / "ggml-base.bin.part"));
  models::cancel_download("ggml-base");
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled");

  auto events = log.events();
  ASSERT_GE(events.size(), 2u);
  const DownloadEvent& last_progress = events[events.size() - 2];
  // The closing event repeats the byte count of the last progress event, with done false and the
  // error set. The total is the announced 100 * 614400, not the size of what arrived.
  EXPECT_EQ(events.back(),
            (DownloadEvent{"ggml-base", last_progress.bytes, 100 * kModelSize, false, std::string("cancelled")}));
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].error, std::nullopt);
  EXPECT_TRUE(files().empty());
}

// A cancel that nobody consumes must not stay behind as a flag, or it would end the next download
// of that model.
TEST_F(Download, CancelForAModelNotDownloadingIsForgotten) {
  models::cancel_download("ggml-tiny.en");
  ASSERT_TRUE(download("ggml-tiny.en"));
  EXPECT_TRUE(log.events().back().done);
  EXPECT_EQ(read_file(models() / "ggml-tiny.en.bin"), server.body());
}

// Unlike a cancel, a lost connection keeps the partial file for a later attempt. The copy already
// installed must stay as it was, since the new bytes go to the .part file.
TEST_F(Download, BrokenConnectionKeepsThePartialFileAndTheInstalledModel) {
  fs::create_directories(models());
  std::ofstream(models() / "ggml-small.en.bin") << "the installed model";

  auto downloaded = download("ggml-small.en");
  ASSERT_FALSE(downloaded);
  EXPECT_NE(downloaded.error(), "");
  EXPECT_NE(downloaded.error(), "cancelled");

  auto events = log.events();
  ASSERT_FALSE(events.empty());
  // The byte count is compared with itself and so left open; what is checked is the name, the
  // total, and that no event carries done or an error. The failure is told by the returned status
  // only.
  for (const auto& e : events) EXPECT_EQ(e, (DownloadEvent{"ggml-small.en", e.bytes, kModelSize, false, std::nullopt}));
  EXPECT_LT(events.back().bytes, kModelSize);
  // The partial file holds exactly as many bytes as the last event reported, and they are the
  // right ones.
  EXPECT_EQ(read_file(models() / "ggml-small.en.bin.part"), server.body().substr(0, events.back().bytes));
  EXPECT_EQ(read_file(models() / "ggml-small.en.bin"), "the installed model");
}

TEST_F(Download, InstalledModelIsReplacedOnlyWhenTheNewOneIsWhole) {
  fs::create_directories(models());
  std::ofstream(models() / "ggml-medium.en.bin") << "the installed model";
  auto running = std::async(std::launch::async, [&] { return download("ggml-medium.en"); });
  ASSERT_TRUE(log.wait_for_any(10s));
  // The new file has begun to arrive but is held after 1000 bytes, so this reads the installed
  // name in the middle of a download.
  EXPECT_EQ(read_file(models() / "ggml-medium.en.bin"), "the installed model");
  // Has to come before get(), which blocks until the download ends.
  server.release_held();
  auto result = running.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(models() / "ggml-medium.en.bin"), server.body());
  EXPECT_EQ(files(), std::vector<std::string>{"ggml-medium.en.bin"});
}

// Sends the commands through the real command table while one download is held open. The refusal
// applies to one model: another model can be downloaded meanwhile, and other commands are still
// answered.
TEST_F(Download, OtherCommandsAnswerAndASecondDownloadIsRefusedMeanwhile) {
  CommandHandler handler(app, core.workers, command_table());
  std::promise<Result<Json>> first;
  // The callback keeps a reference to the local promise, so the test waits for this answer before
  // it returns.
  ASSERT_TRUE(handler.dispatch("download_model", Json{{"name", "ggml-medium.en"}},
                               [&](Result<Json> r) { first.set_value(std::move(r)); }));
  ASSERT_TRUE(log.wait_for_any(10s));

  auto second = call(handler, "download_model", Json{{"name", "ggml-medium.en"}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), models::already_downloading_text("ggml-medium.en"));
  auto listed = call(handler, "list_models", Json::object());
  ASSERT_TRUE(listed) << listed.error();
  // Ties the test to the catalog order: ggml-medium.en is the seventh entry, so inserting a model
  // before it changes this index.
  EXPECT_EQ((*listed)[6]["name"], "ggml-medium.en");
  auto other = call(handler, "download_model", Json{{"name", "ggml-tiny.en"}});
  EXPECT_TRUE(other) << other.error();

  server.release_held();
  auto finished = first.get_future().get();
  EXPECT_TRUE(finished) << finished.error();
  // Once ended, the model can be downloaded again.
  EXPECT_TRUE(call(handler, "download_model", Json{{"name", "ggml-medium.en"}}));
}

// ---------------------------------------------------------------------------
// Digests.

TEST(Sha1Digest, KnownAnswersWhateverThePieces) {
  auto digest = models::Sha1::create();
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest->hex(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  digest->update("abc");
  EXPECT_EQ(*digest->hex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  const std::string million(1'000'000, 'a');
  // 65537 is odd, so the pieces do not line up with the 64-byte blocks of SHA-1. There are 16 of
  // them, the last with 1000000 - 15 * 65537 = 16945 bytes.
  for (std::size_t at = 0; at < million.size(); at += 65'537) digest->update(std::string_view(million).substr(at, 65'537));
  EXPECT_EQ(*digest->hex(), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// The digest of a file being written, read back behind the writer.
class TrailingDigest : public ::testing::Test {
 protected:
  static constexpr std::size_t kBlock = 4096;
  // The tests pass O_RDWR because the bytes are read back through the same descriptor that writes
  // them.
  int open_file(int flags) {
    int fd = ::open(file.c_str(), flags | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    return fd;
  }
  void append(int fd, std::string_view bytes) { ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

  testing::TempDir dir;
  fs::path file = dir / "model.bin.part";
  models::Sha1 digest = *models::Sha1::create();
  // Built from digest, which therefore has to be declared before it. The small block lets a few
  // kilobytes cross several block edges.
  models::TrailingSha1 trailing{digest, kBlock};
};

TEST_F(TrailingDigest, CoversEveryByteWrittenAcrossDescriptorsAndRestarts) {
  // 41083 bytes: ten whole blocks and a rest of 123 that only finish can cover, since it never
  // fills a block.
  const std::string bytes = model_bytes(10 * kBlock + 123);
  // A first file, abandoned: what was hashed of it must not count.
  int fd = open_file(O_RDWR | O_CREAT | O_TRUNC);
  append(fd, "another file altogether");
  // The second argument is the number of bytes already in the file, here the 23 letters and spaces
  // just written. After forget() none of them may enter the digest of the next file.
  trailing.follow(fd, 23);
  trailing.forget();
  ::close(fd);

  fd = open_file(O_RDWR | O_CREAT | O_TRUNC);
  trailing.follow(fd, 0);
  std::size_t at = 0;
  // The running ends are 1, 4096, 9096 and 18096: inside the first block, exactly on its edge,
  // then 904 and 1712 bytes past one.
  for (std::size_t piece : {1u, 4095u, 5000u, 9000u}) {  // odd pieces across block edges
    append(fd, std::string_view(bytes).substr(at, piece));
    at += piece;
    // written() takes the total length so far, not the size of the piece, and is called only after
    // the bytes are in the file, because they are read back from there.
    trailing.written(at);
  }
  // Cut off, then continued through a new descriptor of the same file.
  trailing.let_go();
  ::close(fd);
  // Opened for reading as well as appending and without O_TRUNC: whatever was not hashed before
  // let_go() has to be read through this new descriptor.
  fd = open_file(O_RDWR | O_APPEND);
  trailing.follow(fd, at);
  append(fd, std::string_view(bytes).substr(at));
  trailing.written(bytes.size());
  auto hex = trailing.finish();
  ::close(fd);
  ASSERT_TRUE(hex) << hex.error();
  EXPECT_EQ(*hex, sha1_of(bytes));
}

// A digest over fewer bytes than the writer reported would be wrong without anyone noticing, so
// finish() has to fail instead. The file always holds 100 bytes; the claims are 12288, 200 and
// 100.
TEST_F(TrailingDigest, BytesThatCannotBeReadBackAreAnErrorNotADigest) {
  struct Case {
    const char* what;
    std::size_t claimed;  // what the writer says is there: 100 bytes are
    bool let_go_first;
    const char* error;
  };
  const Case cases[] = {
      {"a file shorter than its writer says, past a block", 3 * kBlock, false,
       "cannot read the partial file: it is shorter than what was written to it"},
      {"... and within the last block", 200, false,
       "cannot read the partial file: it is shorter than what was written to it"},
      {"bytes left unhashed when the file was let go", 100, true,
       "cannot read the partial file: it was closed before it was hashed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = open_file(O_RDWR | O_CREAT | O_TRUNC);
    append(fd, std::string(100, 'x'));
    trailing.follow(fd, 0);
    // A false claim is not checked at this call; the test expects the error from finish(), also
    // when the claim spans whole blocks.
    trailing.written(c.claimed);
    if (c.let_go_first) trailing.let_go();
    auto hex = trailing.finish();
    ::close(fd);
    ASSERT_FALSE(hex);
    EXPECT_EQ(hex.error(), c.error);
    // Clears the failed state, so the next case and the good file after the loop start from
    // nothing.
    trailing.forget();
  }
  // Usable again after a failure.
  int fd = open_file(O_RDWR | O_CREAT | O_TRUNC);
  append(fd, "abc");
  // All 3 bytes were there before follow(), and no written() comes after it, so finish() must read
  // back what was already in the file.
  trailing.follow(fd, 3);
  EXPECT_EQ(*trailing.finish(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  ::close(fd);
}

TEST(Checksums, EveryCatalogModelHasItsPublishedDigest) {
  ::unsetenv(models::kChecksumsVariable);
  for (const auto& model : models::catalog()) {
    auto digest = models::published_sha1(model.name);
    // Two levels are checked: the outer result fails when a list cannot be read, and the inner
    // optional is empty when no digest is known for the model.
    ASSERT_TRUE(digest && *digest) << model.name;
    EXPECT_TRUE(std::regex_match(**digest, std::regex("[0-9a-f]{40}"))) << model.name;
    EXPECT_EQ(model.sha256, std::nullopt);
  }
  EXPECT_EQ(*models::published_sha1("ggml-tiny.en"), "c78c86eb1a8faa21b369bcd33207cc90d64ae9df");
  EXPECT_EQ(*models::published_sha1("ggml-large-v3"), "ad82bf6a9043ceed055076d0fd39f5f186ff8062");
}

// A list named by the environment takes the place of the built-in table as a whole. Names are
// matched without their folder and ".bin", so mirror/ggml-tiny.bin answers for ggml-tiny.
TEST(Checksums, AListWrittenBySha1sumReplacesTheBuiltInDigests) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "mirror");
  std::ofstream(dir.path() / "mirror" / "ggml-tiny.bin", std::ios::binary) << "tiny";
  std::ofstream(dir.path() / "mirror" / "ggml-base.en.bin", std::ios::binary) << "base";
  const fs::path list = dir.path() / "SHA1SUMS";
  // Text and binary mode, with the folder in the names, as people run it.
  std::string command = "cd '" + dir.path().string() + "' && sha1sum mirror/ggml-tiny.bin > SHA1SUMS && " +
                        "sha1sum -b mirror/ggml-base.en.bin | sed 's/^[0-9a-f]*/\\U&/' >> SHA1SUMS";
  // The list comes from the real tool, so both of its line forms are covered: two spaces before
  // the name in text mode, a space and an asterisk in binary mode. The sed step turns the digits
  // of the second line into upper case.
  ASSERT_EQ(std::system(command.c_str()), 0);
  ::setenv(models::kChecksumsVariable, list.c_str(), 1);
  EXPECT_EQ(*models::published_sha1("ggml-tiny"), sha1_of("tiny"));
  EXPECT_EQ(*models::published_sha1("ggml-base.en"), sha1_of("base"));  // upper-case digits are read too
  EXPECT_EQ(*models::published_sha1("ggml-tiny.en"), std::nullopt) << "the list replaces the table";

  struct Bad {
    std::string content;
    std::string error;
  };
  const std::string name = list.string();
  for (const Bad& bad : {Bad{"\n" + sha1_of("x") + "  ggml-tiny.bin\nnot a digest  ggml-base.bin\n",
                             "cannot read the checksum file " + name + ": line 3 is not in the format of sha1sum"},
                         Bad{sha1_of("x") + " ggml-tiny.bin\n",
                             "cannot read the checksum file " + name + ": line 1 is not in the format of sha1sum"}}) {
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the next line reads it.
    std::ofstream(list, std::ios::trunc) << bad.content;
    auto digest = models::published_sha1("ggml-tiny");
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), bad.error);
  }
  ::setenv(models::kChecksumsVariable, (dir.path() / "missing").c_str(), 1);
  // A variable that points to a missing file is an error and does not fall back on the built-in
  // digests.
  EXPECT_EQ(models::published_sha1("ggml-tiny").error(),
            "cannot read the checksum file " + (dir.path() / "missing").string() + ": No such file or directory");
  ::unsetenv(models::kChecksumsVariable);
}

TEST_F(Download, AFileThatDoesNotMatchItsDigestIsNeverInstalled) {
  fs::create_directories(models());
  std::ofstream(models() / "ggml-tiny.en.bin") << "the installed model";
  // Replaces the list from SetUp, so the server's bytes arrive whole but fail the check.
  write_checksums(checksums, {{"ggml-tiny.en", "some other file"}});

  auto downloaded = download("ggml-tiny.en");
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(),
            "download failed: the file does not match its published checksum; download it again or import a copy you "
            "trust");
  EXPECT_EQ(files(), std::vector<std::string>{"ggml-tiny.en.bin"}) << "the partial file is removed";
  EXPECT_EQ(read_file(models() / "ggml-tiny.en.bin"), "the installed model");
  // A failed check sends no closing event of either kind; the caller learns of it from the
  // returned error.
  for (const auto& event : log.events()) EXPECT_FALSE(event.done || event.error);
}

TEST_F(Download, WithoutADigestNothingIsFetched) {
  // This list knows only ggml-tiny.en, so ggml-base has no digest, and the refusal must come
  // before the first request.
  write_checksums(checksums, {{"ggml-tiny.en", server.body()}});
  auto downloaded = download("ggml-base");
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), "download refused: no checksum is known for ggml-base");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(log.events().empty());

  // Without a list the built-in digests hold, which the stand-in's bytes fail.
  ::unsetenv(models::kChecksumsVariable);
  EXPECT_EQ(download("ggml-tiny.en").error(),
            "download failed: the file does not match its published checksum; download it again or import a copy you "
            "trust");
}

// The announced length alone must cause the refusal. The server sends only the head and then
// stalls, so there is no body that could fill the disk or finish the download.
TEST_F(Download, TooLittleSpaceFailsBeforeAnythingIsWritten) {
  constexpr std::uint64_t kHuge = 1ull << 50;
  testing::HttpServer huge([&](const HttpRequest&, HttpConnection& conn) {
    conn.send_head(200, {{"Content-Length", std::to_string(kHuge)}});
    conn.stall();
  });
  ::setenv(models::kBaseUrlVariable, huge.base_url().c_str(), 1);
  auto downloaded = download("ggml-tiny.en");
  ASSERT_FALSE(downloaded);
  // 2^50 bytes are 2^20 = 1048576 units of 2^30, and the spare bytes asked for on top show as the
  // last .1 in the text.
  const std::string needed = models::size_text(kHuge + models::kSpareBytes);
  EXPECT_EQ(needed, "1048576.1 GB");
  // The free space depends on the machine, so that part of the message is matched by a pattern,
  // with or without a decimal and in either unit.
  EXPECT_TRUE(std::regex_match(downloaded.error(),
                               std::regex("not enough free space for ggml-tiny\\.en: 1048576\\.1 GB needed, "
                                          "[0-9]+(\\.[0-9])? [GM]B free")))
      << downloaded.error();
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(log.events().empty());
}

// ---------------------------------------------------------------------------
// Resuming, retrying, and servers that fall silent.

// A model host whose answers the test scripts request by request (counted
// from 0), serving `body` under /models/ggml-tiny.en.bin.
class ScriptedHost {
 public:
  using Script = std::function<void(int n, const HttpRequest&, HttpConnection&, const std::string& body)>;
  // Numbers the requests in the order they take the mutex, redirected ones included. The script
  // runs after the mutex is released, so a script that stalls does not block arrivals() or another
  // request.
  ScriptedHost(std::string body, Script script)
      : body_(std::move(body)),
        script_(std::move(script)),
        server_([this](const HttpRequest& req, HttpConnection& conn) {
          int n;
          {
            std::lock_guard lock(mutex_);
            n = static_cast<int>(arrivals_.size());
            arrivals_.push_back(std::chrono::steady_clock::now());
          }
          script_(n, req, conn, body_);
        }) {}

  std::string base() const { return server_.base_url() + "/models"; }
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  std::vector<std::chrono::steady_clock::time_point> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  std::string body_;
  Script script_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  // Last again, because its handler uses all the members above as soon as it runs.
  testing::HttpServer server_;
};

// Smaller than the model and no multiple of 4096, so resuming starts in the middle of a block.
constexpr std::size_t kCut = 200'000;
const std::string kDate = "Wed, 21 Oct 2015 07:28:00 GMT";

class Resume : public ::testing::Test {
 protected:
  void SetUp() override {
    write_checksums(checksums, {{"ggml-tiny.en", body}});
    ::setenv(models::kChecksumsVariable, checksums.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(models::kBaseUrlVariable);
    ::unsetenv(models::kChecksumsVariable);
  }

  fs::path models() const { return home.path() / "models"; }
  fs::path part() const { return models() / "ggml-tiny.en.bin.part"; }
  fs::path meta() const { return models() / "ggml-tiny.en.bin.part.meta"; }
  // The address is set at each call, because every host listens on its own address and a test may
  // use more than one.
  Status download(ScriptedHost& host, const models::DownloadLimits& limits = kQuick) {
    ::setenv(models::kBaseUrlVariable, host.base().c_str(), 1);
    return models::download_model(app, "ggml-tiny.en", limits);
  }
  // Range and If-Range of each request for the file ("" when absent).
  static std::vector<std::pair<std::string, std::string>> asked(const ScriptedHost& host,
                                                                std::string_view path = "/models/ggml-tiny.en.bin") {
    // Only requests for the given path are listed, so the two hops of a redirect can be looked at
    // apart.
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& r : host.requests())
      if (r.target == path) seen.emplace_back(r.header("Range"), r.header("If-Range"));
    return seen;
  }

  const std::string body = model_bytes(kModelSize);
  testing::TempDir lists;
  fs::path checksums = lists.path() / "SHA1SUMS";
  testing::TempDir home;
  CoreState core;
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, home.path(), {}};
  EventLog log{core.events};
};

// Takes the reply by value, so a shared reply such as strong can be cut for one request and served
// whole for the next.
FileReply cut_at(FileReply reply, std::size_t bytes, FileReply::Cut how = FileReply::Cut::reset) {
  reply.cut_after = bytes;
  reply.cut = how;
  return reply;
}

using Asked = std::vector<std::pair<std::string, std::string>>;

// The partial file may be continued only if the server proves that it still has the same file.
// Each case lists the Range and If-Range expected per request, and whether progress must carry on
// or fall back.
TEST_F(Resume, AnInterruptedDownloadContinuesOnlyFromTheSameFile) {
  const FileReply strong{.etag = "\"v1\""};
  const std::string range = "bytes=" + std::to_string(kCut) + "-";
  const std::string total = std::to_string(kModelSize);
  struct Case {
    const char* what;
    ScriptedHost::Script script;
    Asked asked;
    bool continued;  // progress never went back to zero
  };
  // Serves `first` cut short the first time, then `later` whole.
  auto cut_then = [](FileReply first, FileReply later) -> ScriptedHost::Script {
    // Captures by copy, because the script outlives the call that makes it and the replies are its
    // parameters.
    return [=](int n, const HttpRequest& r, HttpConnection& c, const std::string& b) {
      c.serve_file(r, b, n == 0 ? cut_at(first, kCut) : later);
    };
  };
  // HTTP allows only a strong validator in If-Range, so W/"v1" is never sent: Last-Modified takes
  // its place, or the download starts again. The last three cases answer the range request in a
  // way that must not be appended, which costs a third request without a range.
  const Case cases[] = {
      {"strong ETag: the range is asked for and honoured", cut_then(strong, strong),
       {{"", ""}, {range, "\"v1\""}}, true},
      {"Last-Modified alone guards the range", cut_then({.last_modified = kDate}, {.last_modified = kDate}),
       {{"", ""}, {range, kDate}}, true},
      {"a weak ETag gives way to Last-Modified",
       cut_then({.etag = "W/\"v1\"", .last_modified = kDate}, {.etag = "W/\"v1\"", .last_modified = kDate}),
       {{"", ""}, {range, kDate}}, true},
      {"a weak ETag alone: from zero", cut_then({.etag = "W/\"v1\""}, {.etag = "W/\"v1\""}), {{"", ""}, {"", ""}},
       false},
      {"no validator: from zero", cut_then({}, {}), {{"", ""}, {"", ""}}, false},
      {"a server without ranges answers 200: a clean restart", cut_then(strong, {.etag = "\"v1\"", .ranges = false}),
       {{"", ""}, {range, "\"v1\""}}, false},
      {"a changed validator: the server sends the whole file", cut_then(strong, {.etag = "\"v2\""}),
       {{"", ""}, {range, "\"v1\""}}, false},
      {"a closed connection resumes like a reset",
       [=](int n, const HttpRequest& r, HttpConnection& c, const std::string& b) {
         c.serve_file(r, b, n == 0 ? cut_at(strong, kCut, FileReply::Cut::close) : strong);
       },
       {{"", ""}, {range, "\"v1\""}}, true},
      {"a 206 with another validator: asked again from zero",
       [=](int n, const HttpRequest& r, HttpConnection& c, const std::string& b) {
         if (n == 1) {
           // The range itself is right, bytes 200000-614399/614400, so the changed ETag is the
           // only reason to reject this answer.
           c.send_head(206, {{"ETag", "\"v2\""}, {"Content-Range", "bytes " + std::to_string(kCut) + "-" +
                                                                     std::to_string(b.size() - 1) + "/" + total}});
           c.send(std::string_view(b).substr(kCut));
           return;
         }
         c.serve_file(r, b, n == 0 ? cut_at(strong, kCut) : strong);
       },
       {{"", ""}, {range, "\"v1\""}, {"", ""}}, false},
      {"a 206 with another total length: asked again from zero",
       [=](int n, const HttpRequest& r, HttpConnection& c, const std::string& b) {
         if (n == 1) {
           // Here the ETag matches and the range is consistent in itself, 200000-614400/614401.
           // Only the comparison with the total of the first answer, 614400, shows that it is
           // another file.
           c.send_head(206, {{"ETag", "\"v1\""}, {"Content-Range", "bytes " + std::to_string(kCut) + "-" +
                                                                     std::to_string(b.size()) + "/" +
                                                                     std::to_string(b.size() + 1)}});
           c.send(std::string_view(b).substr(kCut));
           return;
         }
         c.serve_file(r, b, n == 0 ? cut_at(strong, kCut) : strong);
       },
       {{"", ""}, {range, "\"v1\""}, {"", ""}}, false},
      {"416: asked again from zero",
       [=](int n, const HttpRequest& r, HttpConnection& c, const std::string& b) {
         // 416 means the range cannot be served, so asking for it again would not help; the client
         // has to drop the range and the partial file.
         if (n == 1) return c.send_head(416, {{"Content-Range", "bytes */" + total}, {"Content-Length", "0"}});
         c.serve_file(r, b, n == 0 ? cut_at(strong, kCut) : strong);
       },
       {{"", ""}, {range, "\"v1\""}, {"", ""}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t seen = log.events().size();
    ScriptedHost host(body, c.script);
    auto downloaded = download(host);
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(asked(host), c.asked);
    EXPECT_EQ(read_file(models() / "ggml-tiny.en.bin"), body);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(meta()));

    auto events = log.events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(seen));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (DownloadEvent{"ggml-tiny.en", kModelSize, kModelSize, true, std::nullopt}));
    // A restart shows as a byte count lower than the one before it, while a continued download
    // goes on above 200000.
    bool went_back = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].total, kModelSize) << "the whole length, also in a 206's events";
      if (i > 0 && events[i].bytes < events[i - 1].bytes) went_back = true;
    }
    EXPECT_EQ(went_back, !c.continued);
    // All cases share one home folder, so the installed file has to go before the next case.
    ASSERT_TRUE(models::delete_model(app, "ggml-tiny.en"));
  }
}

// The redirect carries validators of its own. Recording those would make the second request ask
// with "redirect" or its date, and the file's server would not recognise them.
TEST_F(Resume, OnlyTheFinalHeadCountsNotARedirectsOwn) {
  std::atomic<int> served = 0;
  ScriptedHost host(body, [&](int, const HttpRequest& r, HttpConnection& c, const std::string& b) {
    if (r.target == "/models/ggml-tiny.en.bin")
      return c.respond(302, "moved", "text/plain", {{"Location", "/files/tiny"}, {"ETag", "\"redirect\""},
                                                    {"Last-Modified", kDate}});
    // Counts requests for the file itself, because n also counts the redirect and is already 1
    // when the file is first asked for.
    c.serve_file(r, b, served++ == 0 ? cut_at({.etag = "\"v1\""}, kCut) : FileReply{.etag = "\"v1\""});
  });
  ASSERT_TRUE(download(host));
  EXPECT_EQ(asked(host, "/files/tiny"), (Asked{{"", ""}, {"bytes=" + std::to_string(kCut) + "-", "\"v1\""}}));
  EXPECT_EQ(read_file(models() / "ggml-tiny.en.bin"), body);
}

TEST_F(Resume, PartialFilesWithoutARecordStartFromZero) {
  fs::create_directories(models());
  std::ofstream(part(), std::ios::binary) << std::string(kCut, 'x');  // left by an older version
  ScriptedHost host(body, [](int, const HttpRequest& r, HttpConnection& c, const std::string& b) {
    c.serve_file(r, b, {.etag = "\"v1\""});
  });
  ASSERT_TRUE(download(host));
  // One request without a range: the 200000 bytes of 'x' must be thrown away, not continued, since
  // nothing says which file they came from.
  EXPECT_EQ(asked(host), (Asked{{"", ""}}));
  EXPECT_EQ(read_file(models() / "ggml-tiny.en.bin"), body);

  // A record of another address does not count either.
  std::ofstream(part(), std::ios::binary) << body.substr(0, kCut);
  // The bytes, the ETag and the total are all right and only the address differs. Resuming would
  // even give the correct file, so the request headers are what shows that the record was ignored.
  std::ofstream(meta()) << R"({"url":"http://elsewhere/ggml-tiny.en.bin","etag":"\"v1\"","lastModified":null,"total":)"
                        << kModelSize << "}";
  ScriptedHost again(body, [](int, const HttpRequest& r, HttpConnection& c, const std::string& b) {
    c.serve_file(r, b, {.etag = "\"v1\""});
  });
  ASSERT_TRUE(download(again));
  EXPECT_EQ(asked(again), (Asked{{"", ""}}));
}

// Three delays allow four attempts in all. 408, 429, 502 and 503 may pass, so they use up delays;
// 403 and 404 end the download at the first answer.
TEST_F(Resume, BusyServersAreTriedAgainAndOthersAreNot) {
  struct Case {
    const char* what;
    std::vector<int> statuses;  // the answers before the file is served
    std::size_t requests;
    std::string error;  // "" when the download succeeds
  };
  const Case cases[] = {
      {"503 twice, then the file", {503, 503}, 3, ""},
      {"408, then the file", {408}, 2, ""},
      {"429, then the file", {429}, 2, ""},
      {"502 four times: three retries, then its text", {502, 502, 502, 502}, 4, "download failed: HTTP 502 Bad Gateway"},
      {"404 is not tried again", {404}, 1, "download failed: HTTP 404 Not Found"},
      {"403 is not tried again", {403, 403}, 1, "download failed: HTTP 403 Forbidden"},
  };
  // The delays differ so that each gap between arrivals can be matched to its own delay. Only a
  // lower bound is checked below, which a slow machine cannot break.
  const models::DownloadLimits limits{std::chrono::seconds(2), {30ms, 60ms, 90ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHost host(body, [&](int n, const HttpRequest& r, HttpConnection& conn, const std::string& b) {
      if (n < static_cast<int>(c.statuses.size())) return conn.respond(c.statuses[n], "busy");
      conn.serve_file(r, b, {.etag = "\"v1\""});
    });
    auto downloaded = download(host, limits);
    EXPECT_EQ(downloaded ? "" : downloaded.error(), c.error);
    EXPECT_EQ(host.requests().size(), c.requests);
    auto arrivals = host.arrivals();
    for (std::size_t i = 1; i < arrivals.size(); ++i)
      EXPECT_GE(arrivals[i] - arrivals[i - 1], limits.retry_delays[i - 1]) << "wait before attempt " << i + 1;
    // Must succeed after the failed cases too, where no model was installed.
    ASSERT_TRUE(models::delete_model(app, "ggml-tiny.en"));
  }
}

TEST_F(Resume, CancelDuringAWaitEndsTheDownloadAtOnce) {
  ScriptedHost host(body, [](int n, const HttpRequest& r, HttpConnection& c, const std::string& b) {
    if (n == 0) return c.serve_file(r, b, cut_at({.etag = "\"v1\""}, kCut));
    c.respond(503, "busy");
  });
  // With a wait of ten minutes before the only retry, an end within five seconds can come only
  // from the cancel interrupting that wait.
  const models::DownloadLimits patient{std::chrono::seconds(2), {std::chrono::minutes(10)}};
  auto download_result = std::async(std::launch::async, [&] { return download(host, patient); });
  ASSERT_TRUE(log.wait_for_any(10s));
  // Waits up to 5 seconds for the record of the partial file, so that the checks at the end prove
  // it was removed and not merely never written.
  for (int i = 0; i < 500 && !fs::exists(meta()); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);  // the reset has come: the download waits to try again
  models::cancel_download("ggml-tiny.en");
  ASSERT_EQ(download_result.wait_for(5s), std::future_status::ready) << "the cancel waited for the retry";
  auto result = download_result.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled");
  auto events = log.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), (DownloadEvent{"ggml-tiny.en", events[events.size() - 2].bytes, kModelSize, false,
                                          std::string("cancelled")}));
  // The cancel came before the second attempt, so the 503 was never asked for.
  EXPECT_EQ(host.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(meta()));
}

TEST_F(Resume, SilentServerIsGivenUpAndTheNextDownloadContinues) {
  ScriptedHost host(body, [](int n, const HttpRequest& r, HttpConnection& c, const std::string& b) {
    c.serve_file(r, b, n == 0 ? cut_at({.etag = "\"v1\""}, kCut, FileReply::Cut::stall) : FileReply{.etag = "\"v1\""});
  });
  // The empty list of delays means one attempt for each call, so the first call fails and the
  // resuming has to happen in a second call, from what lies on disk.
  const models::DownloadLimits impatient{300ms, {}};
  auto stalled = download(host, impatient);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "download failed: no data from the server for 0.3 s");
  // All bytes received before the silence are in the file when the call returns, and the next
  // request starts exactly there.
  EXPECT_EQ(read_file(part()), body.substr(0, kCut));
  EXPECT_TRUE(fs::exists(meta()));
  for (const auto& event : log.events()) EXPECT_FALSE(event.done || event.error);

  ASSERT_TRUE(download(host, impatient));
  EXPECT_EQ(asked(host), (Asked{{"", ""}, {"bytes=" + std::to_string(kCut) + "-", "\"v1\""}}));
  EXPECT_EQ(read_file(models() / "ggml-tiny.en.bin"), body);
}

TEST_F(Resume, ASilenceIsTriedAgainLikeAReset) {
  ScriptedHost host(body, [](int n, const HttpRequest& r, HttpConnection& c, const std::string& b) {
    // The first two answers both fall silent, so success takes the third request, and a silence
    // has to use up a retry just as a reset does.
    c.serve_file(r, b, n < 2 ? cut_at({.etag = "\"v1\""}, kCut, FileReply::Cut::stall) : FileReply{.etag = "\"v1\""});
  });
  ASSERT_TRUE(download(host, {300ms, {10ms, 10ms, 10ms}}));
  EXPECT_EQ(asked(host).size(), 3u);
  EXPECT_EQ(read_file(models() / "ggml-tiny.en.bin"), body);
}

TEST(DownloadLimits, ScaledForTestsByTheEnvironment) {
  ::unsetenv(models::kTimeScaleVariable);
  auto defaults = models::download_limits();
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->stall, std::chrono::seconds(30));
  // The scale multiplies the stall time and every delay alike: with 0.01 below, 30 s becomes 300
  // ms, and 1, 4 and 16 s become 10, 40 and 160 ms.
  EXPECT_EQ(defaults->retry_delays, (std::vector<std::chrono::milliseconds>{1s, 4s, 16s}));
  ::setenv(models::kTimeScaleVariable, "0.01", 1);
  auto scaled = models::download_limits();
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->stall, 300ms);
  EXPECT_EQ(scaled->retry_delays, (std::vector<std::chrono::milliseconds>{10ms, 40ms, 160ms}));
  // A value that is refused is an error that names the variable and quotes the value; it does not
  // fall back on the defaults. "1e9" is refused with the same text as the others.
  for (const char* bad : {"fast", "0", "-1", "1e9"}) {
    ::setenv(models::kTimeScaleVariable, bad, 1);
    auto refused = models::download_limits();
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), std::string(models::kTimeScaleVariable) + " must be a positive number, not \"" + bad + "\"");
  }
  ::unsetenv(models::kTimeScaleVariable);
}

}  // namespace
}  // namespace murmurly
