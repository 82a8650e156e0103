#pragma once
// Rewrites a transcription through the user's dictionary rules.
#include <span>
#include <string>
#include <string_view>

#include "store/dictionary_store.h"

namespace murmurly::dictionary {

// Applies the rules one after another, each to the previous one's output.
// Skips disabled rules and rules with an empty `spoken`. A rule replaces every
// occurrence of its `spoken` (plain substrings, left to right, never
// overlapping, never rescanning its own replacement) by its `replacement` as
// written; without `caseSensitive` both sides are compared in their Unicode
// default lowercase forms and exactly the matched characters are replaced.
// Never fails; ill-formed UTF-8 in the text or the rules becomes U+FFFD, so
// the result is always well-formed UTF-8.
std::string apply(std::string_view text, std::span<const DictEntry> entries);

}  // namespace murmurly::dictionary
