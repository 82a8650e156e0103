#include "models/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/http.h"
#include "models/catalog.h"
#include "models/checksums.h"
#include "models/model_files.h"
#include "models/resume_record.h"
#include "models/sha1.h"

namespace murmurly::models {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// CANCEL_FLAGS: per model, whether a cancel was asked for and whether a
// download runs. Held only to read or change one entry; a download waiting
// to try again waits on `changed`, which releases it meanwhile.
struct DownloadSlot {
  bool cancel_requested = false;
  bool running = false;
};

struct CancelFlags {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, DownloadSlot, std::less<>> slots;
};

CancelFlags& cancel_flags() {
  static CancelFlags flags;
  return flags;
}

// Marks the model as downloading with a fresh flag, unless it already is.
bool claim(const std::string& name) {
  std::lock_guard lock(cancel_flags().mutex);
  auto& slot = cancel_flags().slots[name];
  if (slot.running) return false;
  slot = {false, true};
  return true;
}

void release(const std::string& name) {
  std::lock_guard lock(cancel_flags().mutex);
  cancel_flags().slots.erase(name);
}

bool cancel_requested(const std::string& name) {
  std::lock_guard lock(cancel_flags().mutex);
  auto it = cancel_flags().slots.find(name);
  return it != cancel_flags().slots.end() && it->second.cancel_requested;
}

// True when a cancel comes before the time is up.
bool cancelled_while_waiting(const std::string& name, milliseconds delay) {
  auto& flags = cancel_flags();
  std::unique_lock lock(flags.mutex);
  return flags.changed.wait_for(lock, delay, [&] {
    auto it = flags.slots.find(name);
    return it != flags.slots.end() && it->second.cancel_requested;
  });
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::uint64_t size_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
}

class PartFile {
 public:
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() { close(); }

  // Truncates an earlier partial file; read/write for all, less the umask.
  // Open for reading too: the digest reads what was written behind the writer.
  Status create(const fs::path& path) {
    close();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return fail(system_error_text(errno));
    return {};
  }

  // Continues after the first `offset` bytes, dropping anything past them.
  Status continue_at(const fs::path& path, std::uint64_t offset) {
    close();
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return fail(system_error_text(errno));
    if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0 || ::lseek(fd_, 0, SEEK_END) < 0)
      return fail(system_error_text(errno));
    return {};
  }

  bool is_open() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }

  Status write(std::string_view bytes) { return write_all(fd_, bytes); }

  // On disk before the rename, so that a crash cannot leave a model file
  // that looks installed but is empty.
  Status sync() {
    if (::fdatasync(fd_) != 0) return fail(system_error_text(errno));
    return {};
  }

  Status checked_close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(system_error_text(errno));
    return {};
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::optional<ResumeRecord> read_resume_record(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (!file) return std::nullopt;
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  return parse_resume_record(text);
}

// Best effort: without it the next attempt starts from zero, nothing worse.
void write_resume_record(const fs::path& path, const ResumeRecord& record) {
  std::string text = resume_record_text(record);
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (!file) return;
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !written) remove_quietly(path);
}

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t total = 0;
};

// "bytes 100-199/200"; nothing for an unknown total or any other form.
std::optional<ContentRange> parse_content_range(const std::optional<std::string>& header) {
  if (!header || !header->starts_with("bytes ")) return std::nullopt;
  std::string_view text = std::string_view(*header).substr(6);
  auto dash = text.find('-');
  auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  auto first = number(text.substr(0, dash));
  auto total = number(text.substr(slash + 1));
  if (!first || !total) return std::nullopt;
  return ContentRange{*first, *total};
}

bool worth_retrying(long status) { return (status >= 500 && status <= 599) || status == 408 || status == 429; }

// A partial file the next request continues from.
struct ResumePoint {
  std::uint64_t offset = 0;
  ResumeRecord record;
};

// One running download: its files, its digest, counters and events.
class Download {
 public:
  Download(const AppHandle& app, const ModelInfo& model, const fs::path& dir, std::string expected_sha1,
           DownloadLimits limits, Sha1 digest)
      : app_(app),
        model_(model),
        part_path_(partial_path(dir, model.name)),
        record_path_(resume_path(dir, model.name)),
        final_path_(dir / fmt::format("{}.bin", model.name)),
        dir_(dir),
        expected_sha1_(std::move(expected_sha1)),
        limits_(std::move(limits)),
        digest_(std::move(digest)),
        hasher_(digest_, kDownloadChunkBytes) {}

  Status run() {
    std::size_t retries = 0;
    for (;;) {
      Attempt attempt = transfer();
      if (cancelled_) return cancel();
      if (attempt.outcome == Outcome::complete) return finish();
      close_partial();
      if (attempt.outcome == Outcome::restart) {
        // The server no longer serves what the partial file was cut from.
        discard_partial();
        continue;
      }
      if (attempt.outcome == Outcome::retry && retries < limits_.retry_delays.size()) {
        if (cancelled_while_waiting(model_.name, limits_.retry_delays[retries++])) return cancel();
        continue;
      }
      return fail(std::move(attempt.error));
    }
  }

 private:
  enum class Outcome { complete, restart, retry, failed };
  struct Attempt {
    Outcome outcome;
    std::string error;
  };

  // One request, continuing from whatever the partial file holds.
  Attempt transfer() {
    resume_ = resume_point();
    restart_ = false;
    retry_status_ = false;
    http::Request request{.url = model_.url,
                          .headers = {},
                          .timeout = std::nullopt,
                          .receive_buffer = kDownloadChunkBytes,
                          .read_error_body = true,
                          .stall_limit = limits_.stall};
    if (resume_) {
      request.headers.emplace_back("Range", fmt::format("bytes={}-", resume_->offset));
      request.headers.emplace_back("If-Range", *resume_->record.validator());
    }
    http::StreamHandlers handlers{[this](const http::Head& head) { return on_head(head); },
                                  [this](std::string_view chunk) { return on_chunk(chunk); }};
    auto sent = http::stream_get(request, handlers);
    // The flag is looked at before anything else a chunk brings, and a broken
    // transfer is such an item too.
    if (!sent && file_.is_open() && cancel_requested(model_.name)) cancelled_ = true;
    if (restart_) return {Outcome::restart, {}};
    if (sent) {
      if (total_ == 0 || written_ == total_) return {Outcome::complete, {}};
      return {Outcome::retry, fmt::format("download incomplete: {} of {} bytes received", written_, total_)};
    }
    switch (sent.error().kind) {
      case http::FailureKind::stalled:
        return {Outcome::retry, fmt::format("download failed: {}", sent.error().text)};
      case http::FailureKind::connection_lost:
        return {Outcome::retry, std::move(sent.error().text)};
      case http::FailureKind::other:
        break;
    }
    return {retry_status_ ? Outcome::retry : Outcome::failed, std::move(sent.error().text)};
  }

  // Where the partial file lets the next request start, if anywhere: it
  // needs a record of the same address with a validator, and must be shorter
  // than the whole. Its bytes go into the digest once the server agrees to
  // continue, read once while the rest arrives.
  std::optional<ResumePoint> resume_point() {
    const std::uint64_t size = size_of(part_path_);
    if (size == 0) return std::nullopt;
    auto record = read_resume_record(record_path_);
    if (!record || record->url != model_.url || !record->validator() || size >= record->total) return std::nullopt;
    return ResumePoint{size, std::move(*record)};
  }

  Status on_head(const http::Head& head) {
    if (resume_ && head.status == 206) return continue_partial(head);
    if (resume_ && head.status == 416) return restart();
    if (head.status < 200 || head.status > 299 || head.status == 206) {
      retry_status_ = worth_retrying(head.status);
      return fail(fmt::format("download failed: HTTP {}", http::status_text(head.status)));
    }
    return start_afresh(head);
  }

  Status restart() {
    restart_ = true;
    return fail("the partial file is out of date");
  }

  // A 206 continues the partial file only if it is a piece of the same file.
  Status continue_partial(const http::Head& head) {
    const ResumeRecord& record = resume_->record;
    auto range = parse_content_range(head.header("Content-Range"));
    auto etag = head.header("ETag");
    auto last_modified = head.header("Last-Modified");
    const bool same = range && range->first == resume_->offset && range->total == record.total &&
                      !(etag && record.etag && *etag != *record.etag) &&
                      !(last_modified && record.last_modified && *last_modified != *record.last_modified);
    if (!same) return restart();
    TRY(check_free_space(dir_, model_.name, record.total - resume_->offset));
    TRY(file_.continue_at(part_path_, resume_->offset));
    hasher_.follow(file_.descriptor(), resume_->offset);
    total_ = record.total;
    written_ = resume_->offset;
    return {};
  }

  // A 200, also to a range request: the whole file, from its first byte.
  Status start_afresh(const http::Head& head) {
    total_ = head.content_length.value_or(0);
    const std::uint64_t expected = total_ ? total_ : std::uint64_t{model_.size_mb} << 20;
    TRY(check_free_space(dir_, model_.name, expected, size_of(part_path_)));
    remove_quietly(record_path_);  // before the partial file it describes changes
    hasher_.forget();
    TRY(file_.create(part_path_));
    hasher_.follow(file_.descriptor(), 0);
    written_ = 0;
    ResumeRecord record{model_.url, head.header("ETag"), head.header("Last-Modified"), total_};
    if (total_ != 0 && record.validator()) write_resume_record(record_path_, record);
    return {};
  }

  Status on_chunk(std::string_view chunk) {
    if (cancel_requested(model_.name)) {
      cancelled_ = true;
      return fail(kCancelledText);
    }
    TRY(file_.write(chunk));
    written_ += chunk.size();
    hasher_.written(written_);
    emit(false, std::nullopt);
    return {};
  }

  Status finish() {
    // The flush waits for the disk while the digest catches up.
    Status flushed = file_.sync();
    auto actual = hasher_.finish();  // before the close: it reads through the descriptor
    Status closed = file_.checked_close();
    if (flushed) flushed = std::move(closed);
    if (!actual) return fail(fmt::format("download failed: {}", actual.error()));
    if (*actual != expected_sha1_) {
      discard_partial();
      return fail(fmt::format("download failed: {}; download it again or import a copy you trust",
                              checksum_mismatch_text()));
    }
    TRY(std::move(flushed));
    std::error_code ec;
    fs::rename(part_path_, final_path_, ec);
    if (ec) return fail(ec.message());
    remove_quietly(record_path_);
    emit(true, std::nullopt);
    return {};
  }

  Status cancel() {
    discard_partial();
    emit(false, std::string(kCancelledText));
    return fail(kCancelledText);
  }

  void discard_partial() {
    hasher_.forget();
    file_.close();
    remove_quietly(record_path_);
    remove_quietly(part_path_);
  }

  // The digest stops reading the file first: it reads through the same
  // descriptor.
  void close_partial() {
    hasher_.let_go();
    file_.close();
  }

  void emit(bool done, std::optional<std::string> error) {
    app_.events.emit(kDownloadEvent, to_json(DownloadEvent{model_.name, written_, total_, done, std::move(error)}));
  }

  const AppHandle& app_;
  const ModelInfo& model_;
  fs::path part_path_;
  fs::path record_path_;
  fs::path final_path_;
  fs::path dir_;
  std::string expected_sha1_;
  DownloadLimits limits_;
  Sha1 digest_;
  PartFile file_;
  TrailingSha1 hasher_;  // after the digest it feeds and the file it reads, so that it stops first
  std::optional<ResumePoint> resume_;
  std::uint64_t written_ = 0;
  std::uint64_t total_ = 0;
  bool cancelled_ = false;
  bool restart_ = false;
  bool retry_status_ = false;
};

Result<double> time_scale() {
  const char* text = std::getenv(kTimeScaleVariable);
  if (!text || !*text) return 1.0;
  char* end = nullptr;
  double scale = std::strtod(text, &end);
  if (*end != '\0' || !(scale > 0) || scale > 1e6)
    return fail(fmt::format("{} must be a positive number, not \"{}\"", kTimeScaleVariable, text));
  return scale;
}

milliseconds scaled(milliseconds span, double scale) {
  return milliseconds(static_cast<milliseconds::rep>(static_cast<double>(span.count()) * scale + 0.5));
}

}  // namespace

Result<DownloadLimits> download_limits() {
  const double scale = TRY(time_scale());
  DownloadLimits limits;
  limits.stall = std::max(scaled(limits.stall, scale), milliseconds(1));
  for (auto& delay : limits.retry_delays) delay = scaled(delay, scale);
  return limits;
}

std::string already_downloading_text(std::string_view name) {
  return fmt::format("{} is already downloading", name);
}

Status download_model(const AppHandle& app, std::string_view name) {
  return download_model(app, name, TRY(download_limits()));
}

Status download_model(const AppHandle& app, std::string_view name, const DownloadLimits& limits) {
  auto model = find_model(name);
  if (!model) return fail(unknown_model_text(name));
  auto expected = TRY(published_sha1(name));
  if (!expected) return fail(fmt::format("download refused: {}", no_checksum_text(name)));
  auto dir = TRY(ensure_models_dir(app));
  auto digest = TRY(Sha1::create());
  if (!claim(model->name)) return fail(already_downloading_text(name));
  Download download(app, *model, dir, std::move(*expected), limits, std::move(digest));
  Status result = download.run();
  release(model->name);
  return result;
}

void cancel_download(std::string_view name) {
  // Only catalog models download; a flag kept for any other name from the
  // pages would stay in the table for the life of the process.
  if (!find_model(name)) return;
  auto& flags = cancel_flags();
  {
    std::lock_guard lock(flags.mutex);
    flags.slots[std::string(name)].cancel_requested = true;
  }
  flags.changed.notify_all();
}

bool download_running(std::string_view name) {
  std::lock_guard lock(cancel_flags().mutex);
  auto it = cancel_flags().slots.find(name);
  return it != cancel_flags().slots.end() && it->second.running;
}

}  // namespace murmurly::models

namespace murmurly {

Json JsonCodec<models::DownloadEvent>::write(const models::DownloadEvent& event) {
  Json out = Json::object();
  out["name"] = event.name;
  out["bytes"] = event.bytes;
  out["total"] = event.total;
  out["done"] = event.done;
  out["error"] = to_json(event.error);
  return out;
}

}  // namespace murmurly
