// Model downloads from a loopback server:
//   Download       download_model end to end (events, file writes, the SHA-1
//                  of every byte, flush, rename)
//   Unverified     the same road without the digest: the HTTP client's stream
//                  written piece by piece to a partial file, each piece
//                  announced in a progress event, flushed and renamed.
//                  Download should keep at least 0.95 of its speed
//   CurlTool       the curl command-line tool fetching the same file to disk;
//                  /1 also flushes it to the device as download_model does
//                  before it renames the file (sync -d). Download should keep
//                  at least 0.9 of the speed of /1
//   Sha1           the digest alone over the same bytes, for scale
//   Ratios         Download, Unverified and CurlTool/1 taken in turns (each
//                  turn led by the next one), so that a machine whose load
//                  drifts slows all three alike; reports
//                  Download's throughput as a share of each of the others'
//                  (vs_unverified >= 0.95, vs_curl >= 0.9)
//   DownloadMemory how far the process's peak resident memory rises during a
//                  download of 10 and of 256 chunk buffers: it should stay near
//                  one buffer whatever the size of the file
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/startup.h"
#include "common/http.h"
#include "fixtures/http_server.h"
#include "models/catalog.h"
#include "models/checksums.h"
#include "models/download.h"
#include "models/model_files.h"
#include "models/sha1.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLargest = 256 * models::kDownloadChunkBytes;  // 64 MiB

// Serves "/<size>/<anything>" with a body of that many bytes. It sends them
// from a file with sendfile(2), as static file servers do: the server shares
// this machine's cores with the download, where a real one would not, so it
// should take as little of them as it can.
class Mirror {
 public:
  static Mirror* get() {
    static std::unique_ptr<Mirror> instance = create();
    return instance.get();
  }
  ~Mirror() {
    if (body_file_ >= 0) ::close(body_file_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const AppHandle& app() const { return app_; }
  std::string base_for(std::size_t size) const { return fmt::format("{}/{}", server_.base_url(), size); }
  fs::path scratch() const { return dir_ / "curl.bin"; }
  std::string_view body(std::size_t size) const { return std::string_view(body_).substr(0, size); }

  // Points the downloads at the file of this size, with its digest listed.
  bool serve(std::size_t size) {
    ::setenv(models::kBaseUrlVariable, base_for(size).c_str(), 1);
    fs::path list = dir_ / fmt::format("SHA1SUMS-{}", size);
    if (!fs::exists(list)) {
      auto digest = models::Sha1::create();
      if (!digest) return false;
      digest->update(body(size));
      auto hex = digest->hex();
      if (!hex || !(std::ofstream(list) << *hex << "  ggml-tiny.en.bin\n")) return false;
    }
    ::setenv(models::kChecksumsVariable, list.c_str(), 1);
    return true;
  }

 private:
  static std::unique_ptr<Mirror> create() {
    std::string pattern = (fs::temp_directory_path() / "murmurly-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return nullptr;
    auto mirror = std::unique_ptr<Mirror>(new Mirror(pattern));
    if (!mirror->store_body()) return nullptr;
    return mirror;
  }

  explicit Mirror(fs::path dir)
      : dir_(std::move(dir)),
        body_(kLargest, 'm'),
        server_([this](const testing::HttpRequest& req, testing::HttpConnection& conn) {
          std::size_t size = std::min<std::size_t>(std::strtoull(req.target.c_str() + 1, nullptr, 10), kLargest);
          conn.send_head(200, {{"Content-Length", std::to_string(size)}});
          conn.send_file(body_file_, 0, size);
        }),
        app_{core_.db, core_.transcribe, core_.events, core_.blocking, dir_, {}} {}

  // The body also lies in a file, which the server hands to the kernel.
  bool store_body() {
    body_file_ = ::open((dir_ / "body").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return body_file_ >= 0 && ::write(body_file_, body_.data(), body_.size()) == static_cast<ssize_t>(body_.size());
  }

  fs::path dir_;
  std::string body_;
  int body_file_ = -1;
  testing::HttpServer server_;
  CoreState core_;
  AppHandle app_;
};

bool download(benchmark::State& state, Mirror& mirror, std::size_t size) {
  if (!mirror.serve(size)) {
    state.SkipWithError("cannot list the digest");
    return false;
  }
  auto done = models::download_model(mirror.app(), "ggml-tiny.en");
  if (!done) state.SkipWithError(done.error().c_str());
  return static_cast<bool>(done);
}

void BM_Download(benchmark::State& state) {
  auto* mirror = Mirror::get();
  if (!mirror) return state.SkipWithError("cannot create the mirror's temporary files");
  auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state)
    if (!download(state, *mirror, size)) break;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// What download_model does, less the digest: stream, write each piece and
// announce it in a progress event, flush, rename.
Status fetch_unverified(const AppHandle& app, const std::string& url, const fs::path& part,
                        const fs::path& final_path) {
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("cannot create the partial file");
  models::DownloadEvent progress{"ggml-tiny.en", 0, 0, false, std::nullopt};
  http::StreamHandlers handlers{[&](const http::Head& head) -> Status {
                                  progress.total = head.content_length.value_or(0);
                                  return {};
                                },
                                [&](std::string_view chunk) -> Status {
                                  progress.bytes += chunk.size();
                                  while (!chunk.empty()) {
                                    ssize_t n = ::write(fd, chunk.data(), chunk.size());
                                    if (n <= 0) return fail("write failed");
                                    chunk.remove_prefix(static_cast<std::size_t>(n));
                                  }
                                  app.events.emit(models::kDownloadEvent, to_json(progress));
                                  return {};
                                }};
  auto streamed = http::stream_get(
      {.url = url, .receive_buffer = models::kDownloadChunkBytes, .stall_limit = std::chrono::seconds(30)}, handlers);
  bool synced = ::fdatasync(fd) == 0;
  ::close(fd);
  if (!streamed) return fail(streamed.error().text);
  if (!synced) return fail("flush failed");
  std::error_code ec;
  fs::rename(part, final_path, ec);
  if (ec) return fail(ec.message());
  return {};
}

void BM_Unverified(benchmark::State& state) {
  auto* mirror = Mirror::get();
  if (!mirror) return state.SkipWithError("cannot create the mirror's temporary files");
  auto size = static_cast<std::size_t>(state.range(0));
  const std::string url = mirror->base_for(size) + "/ggml-tiny.en.bin";
  for (auto _ : state) {
    auto done = fetch_unverified(mirror->app(), url, mirror->scratch().string() + ".part", mirror->scratch());
    if (!done) {
      state.SkipWithError(done.error().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha1(benchmark::State& state) {
  auto* mirror = Mirror::get();
  if (!mirror) return state.SkipWithError("cannot create the mirror's temporary files");
  auto size = static_cast<std::size_t>(state.range(0));
  auto digest = models::Sha1::create();
  if (!digest) return state.SkipWithError("no SHA-1");
  for (auto _ : state) {
    for (std::size_t at = 0; at < size; at += models::kDownloadChunkBytes)
      digest->update(mirror->body(size).substr(at, models::kDownloadChunkBytes));
    benchmark::DoNotOptimize(digest->hex());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

std::string curl_command(const Mirror& mirror, std::size_t size, bool flush) {
  return fmt::format("curl -s -f -o '{0}' '{1}/ggml-tiny.en.bin'{2}", mirror.scratch().string(), mirror.base_for(size),
                     flush ? fmt::format(" && sync -d '{}'", mirror.scratch().string()) : "");
}

void BM_Ratios(benchmark::State& state) {
  auto* mirror = Mirror::get();
  if (!mirror) return state.SkipWithError("cannot create the mirror's temporary files");
  auto size = static_cast<std::size_t>(state.range(0));
  const std::string url = mirror->base_for(size) + "/ggml-tiny.en.bin";
  const std::string curl = curl_command(*mirror, size, true);
  auto model_file = models::model_path(mirror->app(), "ggml-tiny.en");
  if (!model_file) return state.SkipWithError(model_file.error().c_str());
  using Clock = std::chrono::steady_clock;
  struct Contender {
    const char* failure;
    std::function<bool()> fetch;
    Clock::duration spent{};
  };
  Contender contenders[] = {
      {nullptr, [&] { return download(state, *mirror, size); }},
      {"the unverified transfer failed",
       [&] {
         return static_cast<bool>(
             fetch_unverified(mirror->app(), url, mirror->scratch().string() + ".part", mirror->scratch()));
       }},
      {"curl failed (is it installed?)", [&] { return std::system(curl.c_str()) == 0; }},
  };
  // Each turn starts with the next contender, and none finds the file it
  // writes already there: replacing a 64 MiB file frees its blocks, which
  // would be charged to whoever comes after the run that wrote it.
  std::size_t turn = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < std::size(contenders); ++i) {
      Contender& contender = contenders[(turn + i) % std::size(contenders)];
      std::error_code ec;
      fs::remove(*model_file, ec);
      fs::remove(mirror->scratch(), ec);
      auto start = Clock::now();
      bool ok = contender.fetch();
      contender.spent += Clock::now() - start;
      if (!ok) {
        if (contender.failure) state.SkipWithError(contender.failure);
        return;
      }
    }
    ++turn;
  }
  const auto& [verified, unverified, by_curl] = contenders;
  const double seconds = std::chrono::duration<double>(verified.spent).count();
  if (seconds == 0) return;
  state.counters["download_MBps"] = static_cast<double>(size) * static_cast<double>(state.iterations()) / seconds / 1e6;
  state.counters["vs_unverified"] = std::chrono::duration<double>(unverified.spent).count() / seconds;
  state.counters["vs_curl"] = std::chrono::duration<double>(by_curl.spent).count() / seconds;
}

void BM_CurlTool(benchmark::State& state) {
  auto* mirror = Mirror::get();
  if (!mirror) return state.SkipWithError("cannot create the mirror's temporary files");
  std::string command = curl_command(*mirror, static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed (is it installed?)");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// "VmRSS:" / "VmHWM:" of /proc/self/status, in KiB.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

bool reset_peak_memory() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

void BM_DownloadMemory(benchmark::State& state) {
  auto* mirror = Mirror::get();
  if (!mirror) return state.SkipWithError("cannot create the mirror's temporary files");
  auto size = static_cast<std::size_t>(state.range(0));
  if (!download(state, *mirror, size)) return;  // first-use set-up is not the download's cost
  long growth = 0;
  for (auto _ : state) {
    if (!reset_peak_memory()) {
      state.SkipWithError("cannot reset the peak memory figure (/proc/self/clear_refs)");
      break;
    }
    long before = status_kib("VmRSS:");
    if (!download(state, *mirror, size)) break;
    growth = std::max(growth, status_kib("VmHWM:") - before);
  }
  state.counters["peak_growth_KiB"] = static_cast<double>(growth);
  state.counters["chunk_KiB"] = static_cast<double>(models::kDownloadChunkBytes / 1024);
}

BENCHMARK(BM_Download)->Arg(kLargest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Unverified)->Arg(kLargest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha1)->Arg(kLargest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ratios)->Arg(kLargest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlTool)->Args({kLargest, 0})->Args({kLargest, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadMemory)
    ->Arg(10 * models::kDownloadChunkBytes)
    ->Arg(kLargest)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace murmurly
