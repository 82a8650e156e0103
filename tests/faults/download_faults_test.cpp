// Model downloads that end badly: the process killed mid-transfer, the
// connection reset mid-body, the disk full. The installed model must stay as
// it was, nothing partial may appear under the final name, and the next
// download must work, continuing from what the last one left. Imports meet
// the full disk too.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "app/startup.h"
#include "faults/ctl_session.h"
#include "fixtures/file_contents.h"
#include "fixtures/http_server.h"
#include "fixtures/model_digests.h"
#include "fixtures/temp_dir.h"
#include "models/catalog.h"
#include "models/checksums.h"
#include "models/download.h"
#include "test_model/test_model.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Larger than the 64 KiB sent before the kill and the 128 KiB file limit below, so both stop
// inside the body.
constexpr std::size_t kModelSize = 512 * 1024;
constexpr const char* kInstalled = "the model that was installed before";

using testing::read_file;

// The i / 509 term keeps the pattern from repeating every 256 bytes. Byte 65536 is 0x80 while byte
// 0 is 0, so a resume that wrote the start of the body again at 64 KiB would show in a comparison.
std::string model_bytes() {
  std::string bytes(kModelSize, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 13 + i / 509) & 0xff);
  return bytes;
}

// Reports with a count of zero are passed over, so a match means that bytes have been counted. The
// object test comes first because the key lookups need an object.
bool is_download_progress(const Json& line) {
  return line.is_object() && line.value("event", "") == models::kDownloadEvent &&
         line["payload"]["bytes"].get<std::uint64_t>() > 0;
}

// A raw loopback server: after reading a request head, the test's handler
// gets the socket itself, to write broken responses and reset connections.
class RawServer {
 public:
  using Handler = std::function<void(int fd)>;

  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one; getsockname reads it back for base().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last: serve() uses the listening socket at once, from the other thread.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the socket is closed, so serve() cannot poll or accept on a
  // descriptor number that is already free for reuse.
  ~RawServer() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/models"; }

  // Loops because send may take only part of the bytes. A send error ends it silently, and empty
  // input sends nothing, which the cases that reset before any body rely on.
  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, a client that has already hung up would end the test process with
      // SIGPIPE.
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Closing with a zero linger time sends RST instead of FIN.
  static void reset(int fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }

 private:
  // Serves one connection at a time, with the handler running on this thread, so a retrying client
  // is accepted only after the handler has finished with the previous socket.
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout lets an idle loop notice stopping_; a blocking accept would keep the
      // destructor's join waiting.
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string head;
      char buffer[4096];
      // The whole head is searched each time because the blank line may be split between two
      // reads. If the client closes early the loop ends and the handler still gets the socket.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      handler_(client);  // owns the socket from here on
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

// Starts each test with two installed models and a checksum list in which ggml-tiny.en matches
// body, not the installed text. Tests in this process find the list through the environment;
// murmurly-ctl gets it through ctl_options().
class DownloadFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(models());
    std::ofstream(installed()) << kInstalled;
    // A bystander: no test downloads or imports this model, so a change to it means that a failure
    // touched more than its own target.
    std::ofstream(other_installed()) << kInstalled;
    testing::write_checksums(checksums, {{"ggml-tiny.en", body}});
    ::setenv(models::kChecksumsVariable, checksums.c_str(), 1);
  }
  void TearDown() override { ::unsetenv(models::kChecksumsVariable); }
  fs::path config() const { return home / "dev.murmurly.app"; }
  fs::path models() const { return config() / "models"; }
  fs::path installed() const { return models() / "ggml-tiny.en.bin"; }
  fs::path other_installed() const { return models() / "ggml-base.bin"; }

  // Sets neither a file size limit nor another user; tests that need one set it on the returned
  // options.
  testing::CtlOptions ctl_options(const std::string& base) const {
    return {home.path(),
            {{models::kBaseUrlVariable, base}, {models::kChecksumsVariable, checksums.string()}},
            std::nullopt,
            std::nullopt};
  }

  const std::string body = model_bytes();
  testing::TempDir home;
  testing::TempDir lists;
  // Must stay declared after lists, whose path its initialiser reads.
  fs::path checksums = lists.path() / "SHA1SUMS";
};

// The first session is killed while the server stalls; a second one with the same home must find
// the partial file and ask only for the rest.
TEST_F(DownloadFaults, KilledMidDownloadKeepsTheInstalledModelAndTheNextDownloadContinues) {
  constexpr std::size_t kBeforeKill = 64 * 1024;
  // exchange(false) returns true for the first request alone, so the second session's request goes
  // to serve_file.
  std::atomic<bool> first = true;
  std::atomic<bool> release = false;
  // Both replies carry this tag, so the If-Range of the second request still matches and the
  // server may send just the missing range.
  const testing::FileReply file{.etag = "\"model-v1\""};
  testing::HttpServer server([&](const testing::HttpRequest& request, testing::HttpConnection& conn) {
    if (!first.exchange(false)) return conn.serve_file(request, body, file);
    // The first transfer stalls after one piece, until the test is over.
    conn.send_head(200, {{"Content-Length", std::to_string(body.size())}, {"ETag", *file.etag}});
    // Only 64 KiB of the announced 512 KiB arrive, so the client cannot take the transfer for
    // complete and keeps waiting.
    conn.send(std::string_view(body).substr(0, kBeforeKill));
    while (!release) std::this_thread::sleep_for(10ms);
  });
  // Destroyed before the server, which waits for its handlers.
  struct Release {
    std::atomic<bool>& flag;
    // A failed ASSERT returns from the test early; without this the stalled handler would loop
    // forever and the server's destructor with it.
    ~Release() { flag = true; }
  } release_on_exit{release};
  const std::string base = server.base_url() + "/models";
  {
    testing::CtlSession ctl(MURMURLY_CTL_PATH, ctl_options(base));
    ctl.send(R"(download_model {"name":"ggml-tiny.en"})");
    // Waiting for exactly 65536 makes the kill land after the whole piece was counted, so the size
    // of the partial file can be checked exactly.
    ASSERT_TRUE(ctl.wait_for(
        [](const Json& line) {
          return is_download_progress(line) && line["payload"]["bytes"].get<std::uint64_t>() == kBeforeKill;
        },
        60s))
        << ctl.error_output();
    // SIGKILL cannot be caught, so no cleanup code runs and the disk keeps just what was written
    // before.
    ctl.kill(SIGKILL);
    EXPECT_EQ(ctl.wait(), 128 + SIGKILL);
  }
  release = true;
  EXPECT_EQ(read_file(installed()), kInstalled);
  EXPECT_EQ(read_file(models() / "ggml-tiny.en.bin.part"), body.substr(0, kBeforeKill));

  testing::CtlSession ctl(MURMURLY_CTL_PATH, ctl_options(base));
  ctl.send(R"(download_model {"name":"ggml-tiny.en"})");
  auto first_progress = ctl.wait_for(is_download_progress, 60s);
  ASSERT_TRUE(first_progress) << ctl.error_output();
  EXPECT_GT((*first_progress)["payload"]["bytes"].get<std::uint64_t>(), kBeforeKill) << "counts from what was there";
  // The total is the whole model, 524288 bytes, not the 458752 still to come.
  EXPECT_EQ((*first_progress)["payload"]["total"], body.size());
  auto answer = ctl.answer("download_model", 60s);
  ASSERT_TRUE(answer) << ctl.error_output();
  EXPECT_EQ((*answer)["result"], nullptr) << answer->dump();
  EXPECT_EQ(read_file(installed()), body);
  EXPECT_FALSE(fs::exists(models() / "ggml-tiny.en.bin.part"));
  EXPECT_FALSE(fs::exists(models() / "ggml-tiny.en.bin.part.meta"));
  auto requests = server.requests();
  // One request per session: a resume that failed and started again from zero would show up as a
  // third.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(kBeforeKill) + "-");
  // With If-Range, a server whose file has changed sends the whole new one, so pieces of two
  // versions are not joined.
  EXPECT_EQ(requests[1].header("If-Range"), "\"model-v1\"");
}

// Calls download_model in this process, once per way of breaking the reply. The cases share the
// models directory, so what one leaves there is present for the next.
TEST_F(DownloadFaults, ResetConnectionsNeverInstallAPartialFile) {
  struct Case {
    const char* what;
    std::string head;
    std::string sent;  // what arrives before the reset
  };
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string half = body.substr(0, body.size() / 2);
  // Writes the size in hex, as chunked encoding wants: the 262144 bytes of half become "40000",
  // then the data. The closing zero-size chunk is not added, so the body stays unfinished although
  // this chunk is whole.
  auto chunk = [](std::string_view bytes) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return std::string(size) + std::string(bytes) + "\r\n";
  };
  // In the second case the end of the connection would normally mark the end of the body, so no
  // missing length or chunk shows that half is absent.
  const Case cases[] = {
      {"announced length", "HTTP/1.1 200 OK\r\n" + length + "\r\n", half},
      {"no length, body up to the end of the connection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", half},
      {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk(half)},
      {"reset before the body", "HTTP/1.1 200 OK\r\n" + length + "\r\n", ""},
      {"reset inside the head", "HTTP/1.1 200 OK\r\nContent-Le", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawServer server([&](int fd) {
      RawServer::send_all(fd, c.head);
      RawServer::send_all(fd, c.sent);
      std::this_thread::sleep_for(50ms);  // let the client read it before the reset
      RawServer::reset(fd);
    });
    ::setenv(models::kBaseUrlVariable, server.base().c_str(), 1);
    CoreState core;
    AppHandle app{core.db, core.transcribe, core.events, core.blocking, config(), {}};
    // Each attempt meets the same reset; the last one's text is the answer.
    auto downloaded = models::download_model(app, "ggml-tiny.en", {std::chrono::seconds(5), {10ms, 10ms, 10ms}});
    ::unsetenv(models::kBaseUrlVariable);
    // The base URL is unset before this check because a failed ASSERT leaves the test at once and
    // would pass the variable on to later tests.
    ASSERT_FALSE(downloaded);
    EXPECT_FALSE(downloaded.error().empty());
    EXPECT_EQ(read_file(installed()), kInstalled);
  }
}

// A file size limit stands in for the full disk, so the expected text is that of EFBIG, not the
// "No space left on device" of ENOSPC.
TEST_F(DownloadFaults, FullDiskMidDownloadGivesTheSystemTextAndKeepsTheInstalledModel) {
  testing::HttpServer server([&](const testing::HttpRequest&, testing::HttpConnection& conn) {
    conn.respond(200, body, "application/octet-stream");
  });
  auto options = ctl_options(server.base_url() + "/models");
  // Room for the database, not for the model.
  options.file_size_limit = 128 * 1024;
  testing::CtlSession ctl(MURMURLY_CTL_PATH, options);
  ctl.send(R"(download_model {"name":"ggml-tiny.en"})");
  // Sent before the download has answered, so its reply shows that the same process still serves
  // commands around the failed write.
  ctl.send("list_models");
  auto answer = ctl.answer("download_model", 60s);
  ASSERT_TRUE(answer) << ctl.error_output();
  EXPECT_EQ((*answer)["error"], "File too large") << answer->dump();
  // The process carries on.
  auto listed = ctl.answer("list_models", 60s);
  ASSERT_TRUE(listed && listed->contains("result")) << ctl.error_output();
  ctl.close_input();
  EXPECT_EQ(ctl.wait(), 0) << ctl.error_output();
  EXPECT_EQ(read_file(installed()), kInstalled);
  EXPECT_EQ(read_file(other_installed()), kInstalled);
}

// The same import runs twice, first under a file size limit and then without it, so the second
// also shows that the failure left nothing in its way.
TEST_F(DownloadFaults, ImportOnAFullDiskKeepsEveryModelAndWorksOnceThereIsRoom) {
  const fs::path source = lists.path() / "tiny-copy.bin";
  ASSERT_TRUE(tools::write_test_model(source, {}));
  std::ifstream in(source, std::ios::binary);
  const std::string model{std::istreambuf_iterator<char>(in), {}};
  // The copy must be larger than the 512 KiB limit set below, or the first import would succeed
  // and test nothing.
  ASSERT_GT(model.size(), 512u * 1024);
  // Replaces the list from SetUp, whose entry matches body; the second import needs one that
  // matches this model.
  testing::write_checksums(checksums, {{"ggml-tiny.en", model}});
  // The path goes into the JSON unescaped, so it must not contain quotes or backslashes.
  const std::string call = R"(import_model {"name":"ggml-tiny.en","path":")" + source.string() + R"("})";

  auto options = ctl_options("http://127.0.0.1:9/unused");
  options.file_size_limit = 512 * 1024;
  {
    testing::CtlSession ctl(MURMURLY_CTL_PATH, options);
    ctl.send(call);
    auto answer = ctl.answer("import_model", 60s);
    ASSERT_TRUE(answer) << ctl.error_output();
    EXPECT_EQ((*answer)["error"], "File too large") << answer->dump();
    ctl.close_input();
    EXPECT_EQ(ctl.wait(), 0) << ctl.error_output();
  }
  EXPECT_EQ(read_file(installed()), kInstalled);
  EXPECT_EQ(read_file(other_installed()), kInstalled);
  EXPECT_FALSE(fs::exists(models() / "ggml-tiny.en.bin.import"));

  // Fresh options carry no size limit: this is the disk with room again.
  testing::CtlSession ctl(MURMURLY_CTL_PATH, ctl_options("http://127.0.0.1:9/unused"));
  ctl.send(call);
  auto answer = ctl.answer("import_model", 60s);
  ASSERT_TRUE(answer) << ctl.error_output();
  EXPECT_EQ((*answer)["result"], nullptr) << answer->dump();
  EXPECT_EQ(read_file(installed()), model);
}

// Needs root, both to give files away and because root itself could read the file whatever its
// permissions.
TEST_F(DownloadFaults, AFileTheUserCannotReadIsRefusedAndChangesNothing) {
  auto user = testing::unprivileged_user();
  if (!user) GTEST_SKIP() << "needs root, to run murmurly-ctl as a user who cannot read the file";
  const fs::path secret = home.path() / "private.bin";
  ASSERT_TRUE(tools::write_test_model(secret, {}));
  std::ifstream in(secret, std::ios::binary);
  // Kept under home, not in lists, so that the ownership change below covers it and the user's
  // process can read it.
  const fs::path list = home.path() / "SHA1SUMS";
  // The entry matches the file, so a wrong checksum cannot be the reason for the refusal.
  testing::write_checksums(list, {{"ggml-tiny.en", {std::istreambuf_iterator<char>(in), {}}}});
  // Everything the user's process needs is the user's, but the file itself.
  for (const auto& entry : fs::recursive_directory_iterator(home.path()))
    ASSERT_EQ(::chown(entry.path().c_str(), user->first, user->second), 0);
  // The recursive iterator yields what is inside the directory but not the directory itself.
  ASSERT_EQ(::chown(home.path().c_str(), user->first, user->second), 0);
  // Must follow the loop, which has just given this file to the user along with the others.
  ASSERT_EQ(::chown(secret.c_str(), 0, 0), 0);
  fs::permissions(secret, fs::perms::none);

  auto options = ctl_options("http://127.0.0.1:9/unused");
  options.env[models::kChecksumsVariable] = list.string();
  options.run_as = user;
  testing::CtlSession ctl(MURMURLY_CTL_PATH, options);
  ctl.send(R"(import_model {"name":"ggml-tiny.en","path":")" + secret.string() + R"("})");
  auto answer = ctl.answer("import_model", 60s);
  ASSERT_TRUE(answer) << ctl.error_output();
  EXPECT_EQ((*answer)["error"], "cannot import " + secret.string() + ": cannot open the file: Permission denied")
      << answer->dump();
  ctl.close_input();
  EXPECT_EQ(ctl.wait(), 0) << ctl.error_output();
  EXPECT_EQ(read_file(installed()), kInstalled);
  EXPECT_FALSE(fs::exists(models() / "ggml-tiny.en.bin.import"));
}

}  // namespace
}  // namespace murmurly
