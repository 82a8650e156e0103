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

// The keysym a desktop looks up in the user's layout: the named keysym where
// there is one (EuroSign for "€", Greek_alpha for "α"), as layouts name
// their keys' characters, else the Unicode keysym (0x01000000 + code point).
// Control characters other than line breaks and tabs are never the keys
// they share a code with (BackSpace, Escape, Delete).
std::uint32_t desktop_keysym_for(char32_t c);

}  // namespace murmurly::platform
