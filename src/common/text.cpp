/*
 * Checks, repairs, trims and counts words in UTF-8 text. Validation and repair step through the
 * bytes with sequence_length, whereas trimming and counting decode with ICU's macros and classify
 * characters with is_space.
 */
#include "common/text.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace murmurly::text {

namespace {

// ICU's macros give a negative code point for ill-formed bytes, which therefore never count as
// space.
bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Length of the well-formed sequence starting at `i`, or the length of the
// maximal ill-formed subpart negated (at least 1) when it is not well formed.
int sequence_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  int need;
  // Only the second byte has a narrower range. The limits for E0 and F0 shut out overlong forms,
  // ED's shuts out surrogates, and F4's shuts out code points above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot begin a sequence.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    std::uint8_t b = byte(i + k);
    // For E2 82 41 the third byte fails at k = 2, so the result is -2: one replacement covers E2
    // 82, and 41 is read afresh as 'A'.
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return -k;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    int n = sequence_length(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string_view trim_space(std::string_view text) {
  std::int32_t begin = 0, end = static_cast<std::int32_t>(text.size());
  while (begin < end) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(text.data(), next, end, c);
    if (!is_space(c)) break;
    begin = next;
  }
  // begin already stands on a non-space character or at the end, so text made only of spaces
  // yields an empty view.
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(text.data(), begin, previous, c);
    if (!is_space(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  const std::int64_t length = static_cast<std::int64_t>(text.size());
  for (std::int64_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    bool space = is_space(c);
    // A word is counted at its first character, so " a  b" gives 2.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

}  // namespace murmurly::text
