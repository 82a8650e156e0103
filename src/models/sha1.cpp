#include "models/sha1.h"

#include <openssl/evp.h>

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

}  // namespace murmurly::models
