#pragma once
// Shared by the fuzz targets: a broken invariant is a crash, with the reason
// printed, so that libFuzzer keeps the input that caused it.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace murmurly::fuzz {

[[noreturn]] inline void invariant_broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "\n%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace murmurly::fuzz

#define FUZZ_REQUIRE(condition) \
  ((condition) ? void() : ::murmurly::fuzz::invariant_broken(#condition, __FILE__, __LINE__))
