#pragma once
// UTF-8 text helpers shared by the subsystems.
#include <cstddef>
#include <string>
#include <string_view>

namespace murmurly::text {

bool is_valid_utf8(std::string_view bytes);

// Bytes as UTF-8, every ill-formed sequence replaced by U+FFFD (maximal
// subparts, as the Unicode standard recommends).
std::string to_utf8_lossy(std::string_view bytes);

// Maximal runs of characters without the Unicode White_Space property; the
// empty text has none. Ill-formed bytes count as word characters.
std::size_t word_count(std::string_view text);

// `text` without the characters of the Unicode White_Space property at its
// two ends (a view into `text`).
std::string_view trim_space(std::string_view text);

}  // namespace murmurly::text
