#include "audio/media_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "media/media_module.h"

namespace murmurly::audio {

namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_loaded = false;

bool is_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// The file this code was loaded from: the core module in the programs, the
// executable itself where the core is linked in.
std::optional<fs::path> own_binary() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&own_binary), &info) == 0 || !info.dli_fname) return std::nullopt;
  return fs::path(info.dli_fname);
}

// Beside the core module when installed; programs that link the core
// directly (tests, benchmarks) find the one in the build tree.
Result<fs::path> module_file() {
  if (auto binary = own_binary()) {
    auto beside = binary->parent_path() / MURMURLY_MEDIA_MODULE_NAME;
    if (is_file(beside)) return beside;
  }
  if (is_file(MURMURLY_BUILT_MEDIA_MODULE)) return fs::path(MURMURLY_BUILT_MEDIA_MODULE);
  return fail(fmt::format("the media decoder ({}) is not installed", MURMURLY_MEDIA_MODULE_NAME));
}

Result<const MurmurlyMediaApi*> load_module() {
  auto path = TRY(module_file());
  // Never unloaded: FFmpeg's libraries keep state of their own.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return fail(fmt::format("the media decoder could not be loaded: {}", ::dlerror()));
  auto* entry = reinterpret_cast<MurmurlyMediaEntry*>(::dlsym(module, MURMURLY_MEDIA_ENTRY));
  const MurmurlyMediaApi* api = entry ? entry() : nullptr;
  if (!api || api->version != MURMURLY_MEDIA_API_VERSION)
    return fail(fmt::format("the media decoder at {} does not belong to this version of Murmurly", path.string()));
  g_loaded = true;
  return api;
}

// Loaded once, by the first file opened; a failure is tried again next time.
Result<const MurmurlyMediaApi*> media_api() {
  static std::mutex mutex;
  static const MurmurlyMediaApi* api = nullptr;
  std::lock_guard lock(mutex);
  if (!api) api = TRY(load_module());
  return api;
}

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// What can be told without FFmpeg: the file is there, can be read and is
// not empty. Opening it is the only honest test of reading.
Status check_readable(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && path.native().find("://") != std::string::npos)
    return fail("it is not a file on this computer; copy it here first");
  if (fd < 0) return fail(system_text(errno));
  struct stat info {};
  const int stated = ::fstat(fd, &info);
  const int error = errno;
  ::close(fd);
  if (stated != 0) return fail(system_text(error));
  if (S_ISDIR(info.st_mode)) return fail("it is a folder, not a file");
  if (S_ISREG(info.st_mode) && info.st_size == 0) return fail("the file is empty");
  return {};
}

constexpr std::size_t kErrorSize = 512;

}  // namespace

Result<MediaFile> MediaFile::open(const fs::path& path) {
  TRY(check_readable(path));
  const auto* api = TRY(media_api());
  char error[kErrorSize] = {};
  MurmurlyMedia* media = api->open(path.c_str(), error, sizeof error);
  if (!media) return fail(error[0] ? error : "it cannot be read");
  return MediaFile(api, media);
}

MediaFile::MediaFile(const MurmurlyMediaApi* api, MurmurlyMedia* media) : api_(api), media_(media) {
  int trusted = 0;
  const long long announced = api_->duration_ms(media_, &trusted);
  if (announced > 0) announced_ms_ = announced;
}

MediaFile::MediaFile(MediaFile&& other) noexcept
    : api_(other.api_),
      media_(std::exchange(other.media_, nullptr)),
      announced_ms_(other.announced_ms_),
      read_(other.read_) {}

MediaFile::~MediaFile() {
  if (media_) api_->close(media_);
}

Result<std::size_t> MediaFile::read(std::vector<float>& out, std::size_t count) {
  const std::size_t at = out.size();
  out.resize(at + count);
  char error[kErrorSize] = {};
  const long long got = api_->read(media_, out.data() + at, count, error, sizeof error);
  if (got < 0) {
    out.resize(at);
    return fail(error[0] ? error : "the file could not be read to its end");
  }
  out.resize(at + static_cast<std::size_t>(got));
  read_ += static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

bool media_module_loaded() { return g_loaded; }

}  // namespace murmurly::audio
