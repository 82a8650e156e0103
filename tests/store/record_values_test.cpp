// The values the store generates for new records: identifiers, time stamps
// and word counts.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>

#include "common/clock.h"
#include "common/text.h"
#include "common/uuid.h"

namespace murmurly {
namespace {

using namespace std::chrono;

// The stamp touches two places: the high half of byte 6 becomes 4, and the top two bits of byte 8
// become binary 10. So 0xFF turns into 4f and bf, while 0xA5 turns into 45 but stays a5 in byte 8,
// since its top bits are already 10.
TEST(Uuid, VersionAndVariantBitsAreStampedOverTheRandomBytes) {
  struct Case {
    std::uint8_t fill;
    const char* text;
  };
  const Case cases[] = {
      {0x00, "00000000-0000-4000-8000-000000000000"},
      {0xFF, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {0xA5, "a5a5a5a5-a5a5-45a5-a5a5-a5a5a5a5a5a5"},
  };
  for (const auto& c : cases) {
    UuidBytes bytes;
    bytes.fill(c.fill);
    EXPECT_EQ(format_uuid_v4(bytes), c.text);
  }
  // Multiples of 17 give 00, 11, 22 up to ff, so every byte differs and a swapped or misplaced one
  // would show. Only 66 changes, to 46.
  UuidBytes counting;
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(format_uuid_v4(counting), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(Uuid, RandomIdentifiersAreWellFormedAndDistinct) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto id = random_uuid();
    // ASSERT leaves the test here, before a failed result is dereferenced.
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(std::regex_match(*id, shape)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(Clock, Rfc3339UsesTheFewestExactFractionDigits) {
  const sys_days pi_day = 2025y / March / 14;
  const auto base = pi_day + 9h + 26min + 53s;
  struct Case {
    system_clock::time_point when;
    const char* text;
  };
  // The fraction has 0, 3, 6 or 9 digits, the shortest group that loses nothing: 100000us prints
  // as .100, and 123456780ns needs all nine. The last case lies before the epoch, where the
  // seconds must round down: -500ms is second -1 plus 500ms, hence 23:59:59.500.
  const Case cases[] = {
      {base, "2025-03-14T09:26:53+00:00"},
      {base + 589793us, "2025-03-14T09:26:53.589793+00:00"},
      {base + 500ms, "2025-03-14T09:26:53.500+00:00"},
      {base + 100000us, "2025-03-14T09:26:53.100+00:00"},
      {base + 1us, "2025-03-14T09:26:53.000001+00:00"},
      {base + 1ns, "2025-03-14T09:26:53.000000001+00:00"},
      {base + 123456780ns, "2025-03-14T09:26:53.123456780+00:00"},
      {system_clock::time_point{}, "1970-01-01T00:00:00+00:00"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s + 999999999ns, "2024-02-29T23:59:59.999999999+00:00"},
      {system_clock::time_point{} - 500ms, "1969-12-31T23:59:59.500+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(c.when), c.text);
}

TEST(Clock, NowIsCurrentAndSortsAsText) {
  auto before = rfc3339_utc(system_clock::now());
  auto now = utc_now_rfc3339();
  auto after = rfc3339_utc(system_clock::now());
  // Comparing as text works even when the fractions differ in length, because '+' sorts before
  // both '.' and the digits.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  EXPECT_EQ(now[10], 'T') << now;
}

TEST(WordCount, RunsBetweenUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::size_t words;
  };
  // The string with the NUL is given its length, as a bare literal would end at the NUL. In the
  // ill-formed case, the lead byte C3 must not swallow the space after it, or two words would be
  // counted instead of three.
  const Case cases[] = {
      {"", 0},
      {" \t\r\n", 0},
      {"  hello\u00A0world \n", 2},  // no-break space separates
      {"one", 1},
      {"a b  c", 3},
      {"tab\tnew\nline\u2028sep\u3000ideographic\u2003em\u0085nel", 7},
      {"zero\u200Bwidth", 1},     // U+200B is not White_Space
      {"joined\u2060word", 1},    // word joiner neither
      {"caf\xC3 au \xFF", 3},     // ill-formed bytes are word characters
      {std::string("nul\0byte", 8), 1},
      {"Ünïcödé wörds ☃ 漢字", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(text::word_count(c.text), c.words) << c.text;
}

}  // namespace
}  // namespace murmurly
