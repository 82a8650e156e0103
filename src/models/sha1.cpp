#include "models/sha1.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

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

BackgroundSha1::BackgroundSha1(Sha1& digest, std::size_t block, std::size_t depth)
    : digest_(digest), block_(block == 0 ? 1 : block), depth_(depth == 0 ? 1 : depth), worker_([this] { run(); }) {}

BackgroundSha1::~BackgroundSha1() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void BackgroundSha1::update(std::string_view bytes) {
  while (!bytes.empty()) {
    if (gathering_.capacity() < block_) gathering_.reserve(block_);
    std::size_t room = block_ - gathering_.size();
    gathering_.append(bytes.substr(0, room));
    bytes.remove_prefix(std::min(room, bytes.size()));
    if (gathering_.size() < block_) return;
    std::unique_lock lock(mutex_);
    hand_over(lock);
  }
}

void BackgroundSha1::hand_over(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return waiting_.size() < depth_; });
  waiting_.push_back(std::move(gathering_));
  gathering_.clear();
  if (!spare_.empty()) {
    gathering_ = std::move(spare_.back());
    spare_.pop_back();
    gathering_.clear();
  }
  lock.unlock();
  changed_.notify_all();
  lock.lock();
}

void BackgroundSha1::drain() {
  std::unique_lock lock(mutex_);
  if (!gathering_.empty()) hand_over(lock);
  changed_.wait(lock, [&] { return waiting_.empty() && !hashing_; });
}

void BackgroundSha1::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // stopping, and nothing left
    std::string piece = std::move(waiting_.front());
    waiting_.pop_front();
    hashing_ = true;
    lock.unlock();
    digest_.update(piece);
    lock.lock();
    hashing_ = false;
    spare_.push_back(std::move(piece));
    changed_.notify_all();
  }
}

}  // namespace murmurly::models
