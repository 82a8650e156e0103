#pragma once
// SHA-1 over bytes that arrive piece by piece (OpenSSL's implementation), to
// compare a model file with the digest its publisher lists.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"

struct evp_md_ctx_st;

namespace murmurly::models {

class Sha1 {
 public:
  static Result<Sha1> create();
  Sha1(Sha1&&) noexcept = default;
  Sha1& operator=(Sha1&&) noexcept = default;
  ~Sha1();

  void update(std::string_view bytes);
  // Forgets everything seen so far.
  void reset();
  // 40 lower-case hexadecimal digits of everything seen since the last
  // reset; the error of the library when hashing failed on the way.
  Result<std::string> hex();

 private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* context) const;
  };
  explicit Sha1(evp_md_ctx_st* context) : context_(context) {}
  std::unique_ptr<evp_md_ctx_st, ContextFree> context_;
  bool failed_ = false;
};

// Feeds a Sha1 on a thread of its own, so that hashing a download overlaps
// the network and the disk instead of adding to them. Small pieces are
// gathered into blocks of `block` bytes, so the thread wakes once a block;
// at most `depth` blocks wait, and a faster sender waits for room.
class BackgroundSha1 {
 public:
  BackgroundSha1(Sha1& digest, std::size_t block, std::size_t depth);
  ~BackgroundSha1();
  BackgroundSha1(const BackgroundSha1&) = delete;
  BackgroundSha1& operator=(const BackgroundSha1&) = delete;

  void update(std::string_view bytes);
  // Returns once every piece handed over is in the digest, which is then
  // the caller's to read or reset until the next update.
  void drain();

 private:
  void run();
  // Queues the block being gathered, waiting for room; `lock` holds mutex_.
  void hand_over(std::unique_lock<std::mutex>& lock);

  Sha1& digest_;
  const std::size_t block_;
  const std::size_t depth_;
  std::string gathering_;  // the sender's own until handed over
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> waiting_;
  std::vector<std::string> spare_;  // buffers to reuse
  bool hashing_ = false;
  bool stopping_ = false;
  std::thread worker_;  // last: started once the rest is ready
};

}  // namespace murmurly::models
