#pragma once
// Types the final dictation text into the focused application, in bursts of
// a few characters so that long texts neither crawl nor flood the target.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/app_handle.h"
#include "common/result.h"

namespace murmurly::injection {

inline constexpr std::size_t kChunkScalars = 20;

// The text as it will be typed, cut after every `scalars_per_chunk` Unicode
// scalar values (not bytes, not UTF-16 units). A CR LF pair and a lone CR are
// one line break, "\n". Ill-formed UTF-8 is refused as a whole.
Result<std::vector<std::string>> split_into_chunks(std::string_view text,
                                                   std::size_t scalars_per_chunk = kChunkScalars);

// Types the chunks one after another with no pause. Empty text types nothing
// and succeeds. A failure part-way leaves the earlier chunks typed.
Status inject(platform::TextInjector* injector, std::string_view text);
Status inject(AppHandle& app, std::string_view text);

}  // namespace murmurly::injection
