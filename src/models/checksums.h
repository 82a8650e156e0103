#pragma once
// The digest each model file must have before it is installed: the SHA-1
// that the model repository publishes for the file at the built-in address,
// or, for a mirror or a test server that serves other files, the list a file
// in the format of `sha1sum` gives.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace murmurly::models {

// Names a file in `sha1sum` format that replaces the built-in digests.
inline constexpr const char* kChecksumsVariable = "MURMURLY_MODEL_CHECKSUMS";

// 40 lower-case hexadecimal digits, or nothing when no digest is known for
// the model. Read afresh on every call; an unreadable or ill-formed list is
// an error naming it.
Result<std::optional<std::string>> published_sha1(std::string_view name);

// "<digest>  <file>" (or "<digest> *<file>") per line, as sha1sum writes it:
// the digests by model name, that is by file name without its folder and
// without ".bin". Blank lines are skipped; the first line for a name counts.
// A file larger than kMaxChecksumFileBytes is refused.
Result<std::map<std::string, std::string, std::less<>>> read_checksum_file(const std::filesystem::path& path);
inline constexpr std::size_t kMaxChecksumFileBytes = 16 << 20;

// The same list from its text; `source` names it in errors.
Result<std::map<std::string, std::string, std::less<>>> parse_checksum_list(std::string_view text,
                                                                          std::string_view source);

std::string no_checksum_text(std::string_view name);
std::string checksum_mismatch_text();

}  // namespace murmurly::models
