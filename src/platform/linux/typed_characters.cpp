/*
 * Turns UTF-8 text into code points and each code point into an X keysym; the two steps are
 * independent.
 */
#include "platform/linux/typed_characters.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

namespace murmurly::platform {

namespace {
constexpr std::uint32_t kReturn = 0xff0d;
constexpr std::uint32_t kTab = 0xff09;
constexpr std::uint32_t kUnicodeKeysyms = 0x01000000;
}  // namespace

Result<std::vector<char32_t>> decode_characters(std::string_view utf8, std::string_view purpose) {
  std::vector<char32_t> scalars;
  const auto length = static_cast<std::int64_t>(utf8.size());
  for (std::int64_t i = 0; i < length;) {
    UChar32 c;
    // Moves `i` past the whole sequence and makes `c` negative when it is ill-formed, which
    // rejects the entire text.
    U8_NEXT(utf8.data(), i, length, c);
    if (c < 0) return fail(fmt::format("{}: it is not valid UTF-8", purpose));
    scalars.push_back(static_cast<char32_t>(c));
  }
  return scalars;
}

std::uint32_t keysym_for(char32_t c) {
  if (c == U'\n' || c == U'\r') return kReturn;
  if (c == U'\t') return kTab;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  // For example, U+20AC becomes 0x010020ac, while U+00E9 was returned above as 0xe9.
  return kUnicodeKeysyms | c;
}

}  // namespace murmurly::platform
