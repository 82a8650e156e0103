#pragma once
// A global keyboard shortcut as the user writes it ("Alt+Space", "ctrl + shift + k"):
// a set of modifiers and exactly one key from a small, layout-independent list.
// The value itself lives below the platform layer, whose shortcut services
// take it (common/shortcut.h).
#include <string_view>

#include "common/result.h"
#include "common/shortcut.h"

namespace murmurly::hotkey {

// Pieces separated by "+", each trimmed of Unicode white space and compared
// with ASCII letters lower-cased; the order of the pieces does not matter and
// a later key replaces an earlier one. Fails with "unsupported key: {piece}"
// or "hotkey is missing a key".
Result<Shortcut> parse_shortcut(std::string_view text);

}  // namespace murmurly::hotkey
