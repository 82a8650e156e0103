#pragma once
// The text of a recording recognised piece by piece: how the pieces' texts
// join, and what each piece is told of what came before (its prompt).
//
// The prompt is whisper.cpp's: text the decoder reads as if it had just
// said it. Two things go in, in this order: a glossary (the words the user
// wants written, most important first) and the end of the text recognised so
// far, so that case and punctuation carry on across a cut. whisper.cpp keeps
// at most half its text context of prompt tokens (224 for every published
// model) and drops the front of a longer one; its tokens are bytes or runs of
// bytes, so a prompt of at most kPromptBytes bytes always fits whole.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murmurly::pieces {

inline constexpr std::size_t kPromptBytes = 220;
// The end of the text so far that is carried, at most; the glossary has the
// rest of the prompt.
inline constexpr std::size_t kCarriedBytes = 96;

// `piece` after `text`: one space between them, none when the piece begins
// with punctuation that closes (a full stop, a comma, a closing bracket or
// quote); white space at the seam is dropped, an empty piece adds nothing.
void append_piece(std::string& text, std::string_view piece);

// The prompt for the next piece: the glossary's terms, in order, as many as
// fit ("Kubernetes, Murmurly."), then the end of `text_so_far` from a word
// boundary. Empty when both are. Terms are taken whole or not at all.
std::string prompt_for(const std::vector<std::string>& glossary, std::string_view text_so_far);

}  // namespace murmurly::pieces
