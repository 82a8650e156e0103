#pragma once
// SHA-1 over bytes that arrive piece by piece (OpenSSL's implementation), to
// compare a model file with the digest its publisher lists.
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace murmurly::models
