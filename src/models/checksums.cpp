/*
 * Finds the SHA-1 digest that a model file is expected to have. When the environment variable
 * names a list, published_sha1() has it read, split into lines and parsed into a map from model
 * name to digest; otherwise the built-in table answers. Nothing here hashes a model file, and the
 * list is read again on every lookup.
 */
#include "models/checksums.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace murmurly::models {

namespace {

struct PinnedDigest {
  std::string_view name;
  std::string_view sha1;
};

// As published by the model repository for the files at the built-in address.
constexpr std::array<PinnedDigest, 9> kPinned{{
    {"ggml-tiny", "bd577a113a864445d4c299885e0cb97d4ba92b5f"},
    {"ggml-tiny.en", "c78c86eb1a8faa21b369bcd33207cc90d64ae9df"},
    {"ggml-base", "465707469ff3a37a2b9b8d8f89f2f99de7299dac"},
    {"ggml-base.en", "137c40403d78fd54d454da0f9bd998f78703390c"},
    {"ggml-small", "55356645c2b361a969dfd0ef2c5a50d530afd8d5"},
    {"ggml-small.en", "db8a495a91d927739e50b3fc1cc4c6b8f6c2d022"},
    {"ggml-medium", "fd9727b6e1217c2f614f9b698455c4ffd82463b4"},
    {"ggml-medium.en", "8c30f0e44ce9560643ebd10bbe50cd20eafd3723"},
    {"ggml-large-v3", "ad82bf6a9043ceed055076d0fd39f5f186ff8062"},
}};

constexpr std::size_t kDigits = 40;

bool is_digest(std::string_view text) {
  return text.size() == kDigits &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "<digest>  <file>" or "<digest> *<file>": the model name, or nothing for a
// line that is not of that form.
std::optional<std::pair<std::string, std::string>> parse_line(std::string_view line) {
  // The shortest valid line has 43 characters: 40 digits, two separators and one character of file
  // name. Testing the size first keeps the indexing below in range.
  if (line.size() < kDigits + 3 || !is_digest(line.substr(0, kDigits)) || line[kDigits] != ' ') return std::nullopt;
  if (line[kDigits + 1] != ' ' && line[kDigits + 1] != '*') return std::nullopt;
  std::string_view file = line.substr(kDigits + 2);
  // "models/ggml-base.bin" is reduced to "ggml-base", the form the catalog uses. A path ending in
  // a slash, or a file called just ".bin", leaves nothing and is refused.
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  if (file.ends_with(".bin")) file.remove_suffix(4);
  if (file.empty()) return std::nullopt;
  // Lower-cased so that digests from a list have the same form as the built-in ones.
  return std::pair{std::string(file), lower(line.substr(0, kDigits))};
}

}  // namespace

Result<std::map<std::string, std::string, std::less<>>> parse_checksum_list(std::string_view text,
                                                                          std::string_view source) {
  std::map<std::string, std::string, std::less<>> digests;
  int number = 0;
  while (!text.empty()) {
    // Blank lines are counted too, so the number in the error matches what an editor shows.
    ++number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline. Adding 1 to npos would wrap to 0, remove nothing and loop
    // forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // With Windows line ends, a "\r" left in place would hide the ".bin" suffix and become part of
    // the model name.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    auto entry = parse_line(line);
    if (!entry)
      return fail(fmt::format("cannot read the checksum file {}: line {} is not in the format of sha1sum", source,
                              number));
    // insert keeps the existing entry, so the first of two lines for the same model wins.
    digests.insert(std::move(*entry));
  }
  return digests;
}

Result<std::map<std::string, std::string, std::less<>>> read_checksum_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read the checksum file {}: {}", path.string(), std::strerror(errno)));
  // A list of a few models' digests is a few hundred bytes; anything near
  // this size is not one, and is not read into memory.
  std::string text(kMaxChecksumFileBytes + 1, '\0');
  // The buffer is one byte larger than the limit, so a file of exactly the limit passes and a
  // longer one shows by filling it. A shorter file sets the stream's fail state but not bad(),
  // which is why only bad() counts as an error.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return fail(fmt::format("cannot read the checksum file {}: {}", path.string(), std::strerror(errno)));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxChecksumFileBytes)
    return fail(fmt::format("cannot read the checksum file {}: it is larger than {} MiB", path.string(),
                            kMaxChecksumFileBytes >> 20));
  return parse_checksum_list(text, path.string());
}

// An empty optional means that no digest is known; an unreadable or malformed list is a failure
// instead.
Result<std::optional<std::string>> published_sha1(std::string_view name) {
  const char* list = std::getenv(kChecksumsVariable);
  if (list && *list) {
    auto digests = TRY(read_checksum_file(list));
    auto it = digests.find(name);
    // A model absent from the list does not fall back to the built-in digests, which belong to the
    // files at the built-in address.
    if (it == digests.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  for (const auto& pinned : kPinned)
    if (pinned.name == name) return std::optional<std::string>(std::string(pinned.sha1));
  return std::optional<std::string>();
}

std::string no_checksum_text(std::string_view name) { return fmt::format("no checksum is known for {}", name); }

std::string checksum_mismatch_text() { return "the file does not match its published checksum"; }

}  // namespace murmurly::models
