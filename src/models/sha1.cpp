#include "models/sha1.h"

#include <openssl/evp.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace murmurly::models {

namespace {

constexpr const char* kHashFailed = "the SHA-1 digest could not be computed";

}  // namespace

void Sha1::ContextFree::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Result<Sha1> Sha1::create() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (!context) return fail(kHashFailed);
  Sha1 digest(context);
  if (EVP_DigestInit_ex(context, EVP_sha1(), nullptr) != 1) return fail(kHashFailed);
  return digest;
}

Sha1::~Sha1() = default;

void Sha1::update(std::string_view bytes) {
  if (!failed_ && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) failed_ = true;
}

void Sha1::reset() { failed_ = EVP_DigestInit_ex(context_.get(), EVP_sha1(), nullptr) != 1; }

Result<std::string> Sha1::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (failed_ || EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1) return fail(kHashFailed);
  std::string text;
  for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
  reset();
  return text;
}

namespace {

// Reads `bytes` bytes at `offset` and hashes them; the reason otherwise.
std::string hash_range(int fd, std::uint64_t offset, std::uint64_t bytes, std::string& buffer, Sha1& digest) {
  while (bytes > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, buffer.size()));
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::error_code(errno, std::system_category()).message();
    if (n == 0) return "it is shorter than what was written to it";
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
    bytes -= static_cast<std::uint64_t>(n);
  }
  return {};
}

// Only CPU time no other thread wants: on a machine kept busy by the
// transfer itself (a fast line, few cores) the digest falls behind instead
// of slowing it, and catches up while the file is flushed. A process that may
// not change its threads' priority just hashes at the usual one.
void yield_to_everything_else() {
  sched_param param{};
  ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param);
}

}  // namespace

TrailingSha1::TrailingSha1(Sha1& digest, std::size_t block)
    : digest_(digest), block_(block == 0 ? 1 : block), worker_([this] { run(); }) {}

TrailingSha1::~TrailingSha1() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

bool TrailingSha1::block_ready() const {
  return fd_ >= 0 && read_error_.empty() && present_ >= hashed_ + block_;
}

void TrailingSha1::follow(int fd, std::uint64_t present) {
  std::unique_lock lock(mutex_);
  settle(lock);
  fd_ = fd;
  present_ = present;
  if (hashed_ > present_) {  // not a grown copy of what was hashed after all
    hashed_ = 0;
    digest_.reset();
  }
  if (block_ready()) changed_.notify_all();
}

void TrailingSha1::written(std::uint64_t present) {
  std::lock_guard lock(mutex_);
  const bool was_ready = block_ready();
  present_ = present;
  if (!was_ready && block_ready()) changed_.notify_all();
}

void TrailingSha1::settle(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return !reading_; });
}

void TrailingSha1::let_go() {
  std::unique_lock lock(mutex_);
  settle(lock);
  fd_ = -1;
}

void TrailingSha1::forget() {
  std::unique_lock lock(mutex_);
  settle(lock);
  fd_ = -1;
  present_ = hashed_ = 0;
  read_error_.clear();
  digest_.reset();
}

// The rest is hashed here, at the caller's priority: the thread may be
// starved by a busy machine.
Result<std::string> TrailingSha1::finish() {
  std::unique_lock lock(mutex_);
  settle(lock);
  const int fd = fd_;
  const std::uint64_t from = hashed_;
  const std::uint64_t to = present_;
  std::string error = std::move(read_error_);
  fd_ = -1;
  present_ = hashed_ = 0;
  read_error_.clear();
  lock.unlock();
  if (error.empty() && from < to) {
    if (fd < 0) {
      error = "it was closed before it was hashed";
    } else {
      std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(to - from, block_)), '\0');
      error = hash_range(fd, from, to - from, buffer, digest_);
    }
  }
  if (!error.empty()) {
    digest_.reset();
    return fail(fmt::format("cannot read the partial file: {}", error));
  }
  return digest_.hex();
}

void TrailingSha1::run() {
  yield_to_everything_else();
  std::string buffer(block_, '\0');
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || block_ready(); });
    if (stopping_) return;
    const int fd = fd_;
    const std::uint64_t offset = hashed_;
    reading_ = true;
    lock.unlock();
    std::string error = hash_range(fd, offset, block_, buffer, digest_);
    lock.lock();
    reading_ = false;
    if (error.empty())
      hashed_ += block_;
    else
      read_error_ = std::move(error);
    changed_.notify_all();
  }
}

}  // namespace murmurly::models
