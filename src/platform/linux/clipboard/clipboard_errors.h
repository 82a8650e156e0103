/*
 * Builds the messages for failed clipboard reads from one shared opening, so that each names the
 * step that failed before its reason.
 */
#pragma once
// The error texts the clipboard backends share.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/clipboard.h"

namespace murmurly::platform::clipboard {

inline constexpr const char* kReadPurpose = "cannot read the clipboard";
inline constexpr const char* kOfferPurpose = "cannot put the text on the clipboard";

// The limit is shown in whole MiB: 16 << 20 bytes shifted right by 20 gives 16, so the text
// follows the constant.
inline std::string too_large_text() {
  return fmt::format("{}: it holds more than {} MiB, more than a paste can keep and put back", kReadPurpose,
                     kClipboardContentLimit >> 20);
}

inline std::string silent_owner_text(std::string_view type, long seconds) {
  return fmt::format("{}: the application that owns it did not hand over \"{}\" within {} s", kReadPurpose, type,
                     seconds);
}

inline std::string changing_text() {
  return fmt::format("{}: its content kept changing while it was read", kReadPurpose);
}

}  // namespace murmurly::platform::clipboard
