#pragma once
// UTF-8 text helpers shared by the subsystems.
#include <string>
#include <string_view>

namespace murmurly::text {

bool is_valid_utf8(std::string_view bytes);

// Bytes as UTF-8, every ill-formed sequence replaced by U+FFFD (maximal
// subparts, as the Unicode standard recommends).
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace murmurly::text
