#pragma once
// What the typing backends share: a text as the characters to type, and the
// keysym that types each of them.
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace murmurly::platform {

// The Unicode scalar values of well-formed UTF-8; ill-formed text fails with
// "{purpose}: it is not valid UTF-8".
Result<std::vector<char32_t>> decode_characters(std::string_view utf8, std::string_view purpose);

// "\n" and "\r" are Return and "\t" is Tab; Latin-1 characters have keysyms
// equal to their code points, every other one the Unicode keysym range, which
// every toolkit understands.
std::uint32_t keysym_for(char32_t c);

}  // namespace murmurly::platform
