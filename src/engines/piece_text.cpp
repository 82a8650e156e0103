#include "engines/piece_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <set>

#include "common/text.h"

namespace murmurly::pieces {

namespace {

// Punctuation that ends or closes something, written against the word
// before it: a space before it would be wrong.
bool closes(UChar32 c) {
  static constexpr std::array<UChar32, 11> kOthers = {u'.', u',', u';', u':', u'!', u'?', u'%',
                                                      u'\u2026', u'\u3001', u'\u3002', u'\uFF0C'};
  if (std::find(kOthers.begin(), kOthers.end(), c) != kOthers.end()) return true;
  const auto category = u_charType(c);
  return category == U_END_PUNCTUATION || category == U_FINAL_PUNCTUATION;
}

UChar32 first_character(std::string_view text) {
  std::int32_t at = 0;
  UChar32 c;
  U8_NEXT(text.data(), at, static_cast<std::int32_t>(text.size()), c);
  return c;
}

// The end of `text`, at most `limit` bytes, starting after a space (a whole
// word) unless the end is one single long word.
std::string_view ending(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::string_view tail = text.substr(text.size() - limit);
  auto space = tail.find(' ');
  if (space != std::string_view::npos) return text::trim_space(tail.substr(space + 1));
  // No word boundary: start at a character boundary.
  std::size_t at = 0;
  while (at < tail.size() && (static_cast<unsigned char>(tail[at]) & 0xC0) == 0x80) ++at;
  return tail.substr(at);
}

std::string one_line(std::string_view term) {
  std::string line(text::trim_space(term));
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  return line;
}

}  // namespace

void append_piece(std::string& text, std::string_view piece) {
  piece = text::trim_space(piece);
  if (piece.empty()) return;
  text = std::string(text::trim_space(text));
  if (!text.empty() && !closes(first_character(piece))) text += ' ';
  text += piece;
}

std::string prompt_for(const std::vector<std::string>& glossary, std::string_view text_so_far) {
  const std::string_view carried = ending(text::trim_space(text_so_far), kCarriedBytes);
  // The glossary reads as a list closed by a full stop, then a space before
  // the carried text.
  const std::size_t room = kPromptBytes - (carried.empty() ? 0 : carried.size() + 1);
  std::string terms;
  std::set<std::string> taken;
  for (const auto& entry : glossary) {
    const std::string term = one_line(entry);
    if (term.empty() || taken.contains(term)) continue;
    const std::size_t grown = terms.size() + (terms.empty() ? 0 : 2) + term.size() + 1;
    if (grown > room) continue;
    if (!terms.empty()) terms += ", ";
    terms += term;
    taken.insert(term);
  }
  std::string prompt = terms.empty() ? std::string() : terms + ".";
  if (!carried.empty()) {
    if (!prompt.empty()) prompt += ' ';
    prompt += carried;
  }
  return prompt;
}

}  // namespace murmurly::pieces
