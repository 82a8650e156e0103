/*
 * Makes random version-4 UUIDs: random_uuid fills 16 bytes from the kernel, and format_uuid_v4
 * stamps and prints them. A failure to get the bytes is returned before anything is formatted.
 */
#include "common/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace murmurly {

namespace {

Status fill_random(UuidBytes& bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      // A signal may interrupt the wait for the entropy pool at early boot.
      if (errno == EINTR) continue;
      return fail(fmt::format("no random bytes from the operating system: {}", std::strerror(errno)));
    }
    // getrandom may deliver fewer bytes than asked, so the loop requests only the rest.
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

std::string format_uuid_v4(UuidBytes bytes) {
  // The masks keep the random low bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

Result<std::string> random_uuid() {
  UuidBytes bytes{};
  TRY(fill_random(bytes));
  return format_uuid_v4(bytes);
}

}  // namespace murmurly
