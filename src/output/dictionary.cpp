#include "output/dictionary.h"

#include <cstdint>
#include <optional>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>

#include "common/text.h"

namespace murmurly::dictionary {

namespace {

// Rules match on character boundaries only if both sides are well-formed.
std::string well_formed(std::string_view bytes) {
  return text::is_valid_utf8(bytes) ? std::string(bytes) : text::to_utf8_lossy(bytes);
}

// Occurrences of `spoken` in `text`, found left to right without overlap,
// replaced; nullopt when there is none.
std::optional<std::string> replace_exact(const std::string& text, std::string_view spoken,
                                         std::string_view replacement) {
  std::size_t at = text.find(spoken);
  if (at == std::string::npos) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (; at != std::string::npos; at = text.find(spoken, from)) {
    out.append(text, from, at - from).append(replacement);
    from = at + spoken.size();
  }
  out.append(text, from);
  return out;
}

// A text in its lowercase form, and how the form's offsets relate to the
// text's. Without `edits` the two coincide byte for byte.
struct Lowered {
  std::string form;
  std::optional<icu::Edits> edits;
};

Lowered lowercase_ascii(std::string_view text) {
  Lowered out{std::string(text), std::nullopt};
  for (char& c : out.form) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The Unicode default (root locale) full lowercase mapping, in context (a
// final capital sigma becomes a final small sigma), as ICU defines it.
// ICU counts in 32 bits; past that, and if ICU fails (only a failed
// allocation can make it), ASCII letters still compare without case.
Lowered lowercase(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return lowercase_ascii(text);
  Lowered out;
  out.form.reserve(text.size());
  out.edits.emplace();
  icu::StringByteSink<std::string> sink(&out.form);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink,
                            &*out.edits, status);
  if (U_FAILURE(status)) return lowercase_ascii(text);
  return out;
}

// Carries offsets in the lowercase form back to the original text. A
// character may lowercase to a form of another length (the capital I with
// dot above grows, the Kelvin sign shrinks), so an offset inside such a form
// has no counterpart: matches that start or end there are not matches of
// whole characters. Offsets must be asked in rising order for the walk over
// the edits to stay linear.
class OffsetMap {
 public:
  OffsetMap(const Lowered& lowered, std::size_t original_size)
      : lowered_(lowered), original_size_(original_size) {
    if (lowered.edits) cursor_.emplace(lowered.edits->getFineIterator());
  }

  std::optional<std::size_t> original_offset(std::size_t at) {
    if (!cursor_) return at;
    if (at == lowered_.form.size()) return original_size_;
    UErrorCode status = U_ZERO_ERROR;
    if (!cursor_->findDestinationIndex(static_cast<std::int32_t>(at), status) || U_FAILURE(status))
      return std::nullopt;
    auto span_start = static_cast<std::size_t>(cursor_->destinationIndex());
    auto original_start = static_cast<std::size_t>(cursor_->sourceIndex());
    if (!cursor_->hasChange()) return original_start + (at - span_start);
    // A fine iterator's change is one character's mapping.
    if (at == span_start) return original_start;
    return std::nullopt;
  }

 private:
  const Lowered& lowered_;
  std::size_t original_size_;
  std::optional<icu::Edits::Iterator> cursor_;
};

// As replace_exact, comparing the lowercase forms of `text` (given as
// `lowered`) and of the rule's spoken phrase (`spoken_lower`); the text
// between matches keeps its case and the replacement is put in as written.
std::optional<std::string> replace_ignoring_case(const std::string& text, const Lowered& lowered,
                                                 std::string_view spoken_lower, std::string_view replacement) {
  const std::string& form = lowered.form;
  OffsetMap offsets(lowered, text.size());
  std::optional<std::string> out;
  std::size_t copied_up_to = 0;  // in `text`
  std::size_t search_from = 0;   // in `form`
  for (std::size_t at; (at = form.find(spoken_lower, search_from)) != std::string::npos;) {
    auto start = offsets.original_offset(at);
    auto end = start ? offsets.original_offset(at + spoken_lower.size()) : std::nullopt;
    if (!start || !end) {
      search_from = at + 1;
      continue;
    }
    if (!out) out.emplace().reserve(text.size());
    out->append(text, copied_up_to, *start - copied_up_to).append(replacement);
    copied_up_to = *end;
    search_from = at + spoken_lower.size();
  }
  if (out) out->append(text, copied_up_to);
  return out;
}

}  // namespace

std::string apply(std::string_view text, std::span<const DictEntry> entries) {
  std::string current = well_formed(text);
  // The lowercase form of `current`, kept until a rule changes the text.
  std::optional<Lowered> lowered;
  for (const DictEntry& entry : entries) {
    if (!entry.enabled || entry.spoken.empty()) continue;
    const std::string spoken = well_formed(entry.spoken);
    const std::string replacement = well_formed(entry.replacement);
    std::optional<std::string> rewritten;
    if (entry.case_sensitive) {
      rewritten = replace_exact(current, spoken, replacement);
    } else {
      if (!lowered) lowered = lowercase(current);
      rewritten = replace_ignoring_case(current, *lowered, lowercase(spoken).form, replacement);
    }
    if (rewritten) {
      current = std::move(*rewritten);
      lowered.reset();
    }
  }
  return current;
}

}  // namespace murmurly::dictionary
