// 50 000 history rows written by concurrent dictations, all there afterwards.
// Each is a whole dictation after the recording, through run_transcription
// on the cloud path: WAV encoding, an HTTP upload to a stand-in service, the
// dictionary, the history row and the events, sixteen at a time, all
// contending for the same four pooled connections and the same write lock.
// About two milliseconds each on two cores under AddressSanitizer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "fixtures/cloud_dictation_core.h"
#include "load/scratch_dir.h"
#include "pipeline/transcribe.h"
#include "store/history.h"

namespace murmurly {
namespace {

#if defined(__SANITIZE_THREAD__)
// Every memory access costs several times more under ThreadSanitizer; a tenth
// of the rows still interleaves every path many times over.
constexpr int kScale = 10;
#else
constexpr int kScale = 1;
#endif
constexpr int kDictations = 50000 / kScale;
constexpr int kThreads = 16;
static_assert(kScale > 1 || kDictations == 50000);

// The transcription endpoint, answered by a fixed set of threads that share
// the listening socket: tens of thousands of short connections, none of
// which may leave a thread behind.
class LeanService {
 public:
  LeanService() {
    // Non-blocking: every thread wakes for a connection and all but one find
    // nothing to accept, which must not leave them waiting in accept().
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 256);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~LeanService() {
    stopping_ = true;
    for (auto& t : threads_) t.join();
    ::close(fd_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      // The accepted socket blocks again (accept4 passes no O_NONBLOCK on).
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;  // another thread took it
      answer(client);
      ::close(client);
    }
  }
  // Reads the head and the announced body, then answers with one word.
  void answer(int client) {
    std::string request;
    char buffer[16384];
    std::size_t head_end = std::string::npos, wanted = 0;
    for (;;) {
      if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
        auto at = request.find("Content-Length: ");
        wanted = head_end + 4 + (at < head_end ? std::stoul(request.substr(at + 16)) : 0);
        if (request.find("Expect: 100-continue") < head_end) send_all(client, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      if (head_end != std::string::npos && request.size() >= wanted) break;
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    ++requests_;
    static const std::string kBody = R"({"text":"dictated","language":"en"})";
    static const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" + kBody;
    send_all(client, kReply);
  }
  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> requests_ = 0;
  std::vector<std::thread> threads_;
};

std::pair<std::int64_t, std::int64_t> row_and_id_counts(sql::Pool& pool) {
  auto conn = pool.acquire();
  auto stmt = (*conn)->prepare("SELECT count(*), count(DISTINCT id) FROM history");
  if (!stmt || !stmt->step().value_or(false)) return {-1, -1};
  return {stmt->integer(0), stmt->integer(1)};
}

TEST(HistoryLoad, FiftyThousandRowsFromConcurrentDictationsAreAllThere) {
  LeanService service;
  testing::ScratchDir dir;
  testing::CloudDictationCore cloud(service.base_url(), dir.path(), "hp-load-key");
  ASSERT_TRUE(cloud.start());
  AppHandle& app = cloud.app;
  auto pool = *cloud.core.db.pool();

  const std::vector<float> speech(1600, 0.2f);  // a tenth of a second
  std::atomic<int> next_dictation = 0, failures = 0;
  std::vector<std::future<void>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&] {
      while (next_dictation++ < kDictations) {
        auto text = transcribe::run_transcription(app, speech, 100);
        if (!text || *text != "dictated") ++failures;
      }
    }));
  }
  for (auto& worker : workers) worker.get();
  ::unsetenv("HOLLOWPEAK_API_BASE");

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(service.requests(), kDictations);
  const std::int64_t expected = kDictations;
  EXPECT_EQ(row_and_id_counts(*pool), std::make_pair(expected, expected));
  auto summary = history_summary(*pool);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->total_transcriptions, expected);
  EXPECT_EQ(summary->total_words, expected);  // one word each
}

}  // namespace
}  // namespace murmurly
