#include "models/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/http.h"
#include "models/catalog.h"
#include "models/model_files.h"

namespace murmurly::models {

namespace {

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// CANCEL_FLAGS: per model, whether a cancel was asked for and whether a
// download runs. Held only to read or change one entry.
struct DownloadSlot {
  bool cancel_requested = false;
  bool running = false;
};

struct CancelFlags {
  std::mutex mutex;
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

class PartFile {
 public:
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() { close(); }

  // Truncates an earlier partial file; read/write for all, less the umask.
  Status create(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return fail(system_error_text(errno));
    return {};
  }
  bool is_open() const { return fd_ >= 0; }

  Status write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(system_error_text(errno));
      if (n == 0) return fail("failed to write whole buffer");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // On disk before the rename, so that a crash cannot leave a model file
  // that looks installed but is empty.
  Status sync_and_close() {
    if (::fdatasync(fd_) != 0) return fail(system_error_text(errno));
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

// One running download: its files, counters and events.
class Download {
 public:
  Download(const AppHandle& app, std::string name, std::filesystem::path part, std::filesystem::path final_path)
      : app_(app), name_(std::move(name)), part_path_(std::move(part)), final_path_(std::move(final_path)) {}

  Status run(const std::string& url) {
    http::StreamHandlers handlers{[this](const http::Head& head) { return on_head(head); },
                                  [this](std::string_view chunk) { return on_chunk(chunk); }};
    http::Request request{url, {}, {}};
    request.receive_buffer = kDownloadChunkBytes;
    Status transfer = http::stream_get(request, handlers);
    // The flag is looked at before anything else a chunk brings, and a broken
    // transfer is such an item too.
    if (cancelled_ || (!transfer && file_.is_open() && cancel_requested(name_))) return cancel();
    if (!transfer) return transfer;
    if (total_ != 0 && written_ != total_)
      return fail(fmt::format("download incomplete: {} of {} bytes received", written_, total_));
    TRY(file_.sync_and_close());
    std::error_code ec;
    std::filesystem::rename(part_path_, final_path_, ec);
    if (ec) return fail(ec.message());
    emit(true, std::nullopt);
    return {};
  }

 private:
  Status on_head(const http::Head& head) {
    if (head.status < 200 || head.status > 299)
      return fail(fmt::format("download failed: HTTP {}", http::status_text(head.status)));
    total_ = head.content_length.value_or(0);
    return file_.create(part_path_);
  }

  Status on_chunk(std::string_view chunk) {
    if (cancel_requested(name_)) {
      cancelled_ = true;
      return fail(kCancelledText);
    }
    TRY(file_.write_all(chunk));
    written_ += chunk.size();
    emit(false, std::nullopt);
    return {};
  }

  Status cancel() {
    file_.close();
    std::error_code ignored;
    std::filesystem::remove(part_path_, ignored);
    emit(false, std::string(kCancelledText));
    return fail(kCancelledText);
  }

  void emit(bool done, std::optional<std::string> error) {
    app_.events.emit(kDownloadEvent, to_json(DownloadEvent{name_, written_, total_, done, std::move(error)}));
  }

  const AppHandle& app_;
  std::string name_;
  std::filesystem::path part_path_;
  std::filesystem::path final_path_;
  PartFile file_;
  std::uint64_t written_ = 0;
  std::uint64_t total_ = 0;
  bool cancelled_ = false;
};

}  // namespace

std::string already_downloading_text(std::string_view name) {
  return fmt::format("{} is already downloading", name);
}

Status download_model(const AppHandle& app, std::string_view name) {
  auto model = find_model(name);
  if (!model) return fail(unknown_model_text(name));
  auto dir = TRY(ensure_models_dir(app));
  if (!claim(model->name)) return fail(already_downloading_text(name));
  Download download(app, model->name, dir / fmt::format("{}.bin.part", name), dir / fmt::format("{}.bin", name));
  Status result = download.run(model->url);
  release(model->name);
  return result;
}

void cancel_download(std::string_view name) {
  // Only catalog models download; a flag kept for any other name from the
  // pages would stay in the table for the life of the process.
  if (!find_model(name)) return;
  std::lock_guard lock(cancel_flags().mutex);
  cancel_flags().slots[std::string(name)].cancel_requested = true;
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
