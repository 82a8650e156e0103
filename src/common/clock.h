#pragma once
// Time stamps as the database stores them: RFC 3339 in UTC, for example
// "2025-03-14T09:26:53.589793+00:00". Stamps of the same second sort as text
// in time order, whatever the length of their fraction.
#include <chrono>
#include <string>

namespace murmurly {

// The fraction of a second has 3, 6 or 9 digits, the fewest that show it
// exactly, and is left out when it is zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

std::string utc_now_rfc3339();

}  // namespace murmurly
