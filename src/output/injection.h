#pragma once
// Types the final dictation text into the focused application, in bursts of
// a few characters so that long texts neither crawl nor flood the target.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/injector.h"
#include "runtime/app_handle.h"

namespace murmurly::injection {

inline constexpr std::size_t kChunkScalars = 20;

// The text as it will be typed, cut after every `scalars_per_chunk` Unicode
// scalar values (not bytes, not UTF-16 units). A CR LF pair and a lone CR are
// one line break, "\n". Ill-formed UTF-8 is refused as a whole.
Result<std::vector<std::string>> split_into_chunks(std::string_view text,
                                                   std::size_t scalars_per_chunk = kChunkScalars);

// How a text goes in: `insert_method` "type", "paste", or "auto" (types text
// made only of printable ASCII and line breaks, and pastes any other where
// the way of typing reaches only the characters of the user's layout).
struct InsertOptions {
  std::string insert_method = "auto";
  platform::PasteKeys paste_keys = platform::PasteKeys::ctrl_v;
};

// Whether the text is only printable ASCII and line breaks.
bool is_plain_text(std::string_view text);

// Types the chunks one after another with no pause, or pastes the whole text
// (see InsertOptions). Empty text types nothing and succeeds. A failure
// part-way leaves the earlier chunks typed.
Status inject(platform::TextInjector* injector, std::string_view text, const InsertOptions& options = {});
Status inject(AppHandle& app, std::string_view text, const InsertOptions& options = {});

}  // namespace murmurly::injection
