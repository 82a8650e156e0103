/*
 * Formats a time by splitting it into a UTC day, the whole seconds within it and a nanosecond
 * remainder, which fraction_text turns into the optional fraction.
 */
#include "common/clock.h"

#include <fmt/format.h>

namespace murmurly {

namespace {

// Expects 0 to 999,999,999. For example, 589,793,000 is no whole number of milliseconds but is one
// of microseconds, giving ".589793"; 5,000,000 is padded to ".005".
std::string fraction_text(std::int64_t nanoseconds) {
  if (nanoseconds == 0) return {};
  if (nanoseconds % 1'000'000 == 0) return fmt::format(".{:03}", nanoseconds / 1'000'000);
  if (nanoseconds % 1'000 == 0) return fmt::format(".{:06}", nanoseconds / 1'000);
  return fmt::format(".{:09}", nanoseconds);
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto exact = time_point_cast<nanoseconds>(when);
  // Floor, not truncation, keeps the remainder non-negative before 1970: half a second before the
  // epoch is second -1 plus .5.
  auto day = floor<days>(exact);
  auto second = floor<seconds>(exact);
  year_month_day date{day};
  hh_mm_ss time{second - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), fraction_text((exact - second).count()));
}

std::string utc_now_rfc3339() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace murmurly
