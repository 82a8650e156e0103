#pragma once
// SHA-1 over bytes that arrive piece by piece (OpenSSL's implementation), to
// compare a model file with the digest its publisher lists.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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

// Hashes a file while another thread writes it, on a thread of its own that
// reads each byte once, from the page cache, behind the writer. The writer
// hands over nothing but how far it has come, so the digest costs the
// receiving thread neither a copy nor a wait. The thread runs on CPU time
// nothing else wants, and falling behind holds no memory: the bytes wait in
// the file. It wakes once `block` new bytes are there; finish() hashes the
// rest on the caller's thread.
class TrailingSha1 {
 public:
  TrailingSha1(Sha1& digest, std::size_t block);
  ~TrailingSha1();
  TrailingSha1(const TrailingSha1&) = delete;
  TrailingSha1& operator=(const TrailingSha1&) = delete;

  // Reads from `fd` (open for reading) until let_go(), forget() or finish();
  // its first `present` bytes are written. What is hashed already is kept:
  // the descriptor may be a new one of the same file, grown since.
  void follow(int fd, std::uint64_t present);
  // The file holds `present` bytes now.
  void written(std::uint64_t present);
  // Stops reading the descriptor, which may be closed after this returns;
  // what is hashed is kept for the next follow().
  void let_go();
  // As let_go(), and starts the digest over from the first byte.
  void forget();
  // Hashes the rest of what is written, lets go, and returns the digest of
  // all of it; the error of a read or of the library otherwise.
  Result<std::string> finish();

 private:
  void run();
  bool block_ready() const;
  // Waits until no read is under way; `lock` holds mutex_.
  void settle(std::unique_lock<std::mutex>& lock);

  Sha1& digest_;
  const std::size_t block_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int fd_ = -1;                // the file followed, or none
  std::uint64_t present_ = 0;  // bytes the writer has put in it
  std::uint64_t hashed_ = 0;   // bytes the digest covers
  std::string read_error_;     // set when a read failed; the digest is spoilt
  bool reading_ = false;       // a block is being read and hashed, off the lock
  bool stopping_ = false;
  std::thread worker_;  // last: started once the rest is ready
};

}  // namespace murmurly::models
