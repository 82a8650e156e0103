#pragma once
// Identifiers of the rows the application creates: random version-4 UUIDs.
#include <array>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace murmurly {

using UuidBytes = std::array<std::uint8_t, 16>;

// A fresh identifier from the operating system's random source, written as
// 36 lower-case characters in groups of 8-4-4-4-12. Fails only when the
// kernel cannot supply random bytes.
Result<std::string> random_uuid();

// Stamps the version-4 and RFC 4122 variant bits into `bytes` and writes them
// out; everything else of the identifier is taken from `bytes` unchanged.
std::string format_uuid_v4(UuidBytes bytes);

}  // namespace murmurly
