/*
 * Turns a finished text into calls on the platform injector. The text is checked, its line breaks
 * unified and cut into chunks; the chunks are then joined again, so typing and pasting send the
 * same normalised text. Every attempt that reaches the injector is bracketed by begin_text and
 * end_text. The AppHandle overload wraps this with a comparison of the typing status before and
 * after.
 */
#include "output/injection.h"

#include <algorithm>
#include <cstdint>

#include <unicode/utf8.h>

#include "common/text.h"
#include "output/typing_status.h"
#include "platform/injector.h"

namespace murmurly::injection {

namespace {

// Target applications would see "\r\n" as two key presses, i.e. an empty line.
std::string with_unix_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> split_into_chunks(std::string_view text, std::size_t scalars_per_chunk) {
  if (!text::is_valid_utf8(text)) return fail("cannot type the text: it is not valid UTF-8");
  // A zero would never equal the running count, which is at least 1 when compared, and the whole
  // text would become one chunk.
  if (scalars_per_chunk == 0) scalars_per_chunk = 1;
  const std::string typed = with_unix_line_breaks(text);
  std::vector<std::string> chunks;
  const auto length = static_cast<std::int64_t>(typed.size());
  std::int64_t chunk_start = 0;
  std::size_t scalars = 0;
  for (std::int64_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(typed.data(), i, length, c);
    // The end of the text closes a shorter last chunk: 45 scalars at 20 per chunk give 20, 20 and
    // 5.
    if (++scalars == scalars_per_chunk || i == length) {
      chunks.emplace_back(typed, static_cast<std::size_t>(chunk_start), static_cast<std::size_t>(i - chunk_start));
      chunk_start = i;
      scalars = 0;
    }
  }
  return chunks;
}

bool is_plain_text(std::string_view text) {
  // Tabs and bytes of multi-byte characters fail the range, whether char is signed or not; an
  // empty text passes.
  return std::ranges::all_of(text, [](char c) { return c == '\n' || (c >= 0x20 && c <= 0x7e); });
}

namespace {

bool wants_paste(const InsertOptions& options, std::string_view text, platform::TextInjector& injector) {
  if (options.insert_method == "paste") return true;
  if (options.insert_method == "type") return false;
  // Any method other than "paste" and "type" is handled as "auto".
  return !is_plain_text(text) && !injector.types_any_character();
}

Status type_chunks(platform::TextInjector& injector, const std::vector<std::string>& chunks) {
  for (const auto& chunk : chunks) TRY(injector.type_text(chunk));
  return {};
}

}  // namespace

Status inject(platform::TextInjector* injector, std::string_view text, const InsertOptions& options) {
  auto chunks = TRY(split_into_chunks(text));
  // Checked before the injector, so an empty text succeeds even where there is none.
  if (chunks.empty()) return {};
  if (!injector) return fail("typing into other applications is not available here");
  std::string whole;
  for (const auto& chunk : chunks) whole += chunk;
  Status inserted = injector->begin_text(whole);
  if (inserted) {
    // The way of typing is chosen for this text by now (where the focus is).
    inserted = wants_paste(options, whole, *injector) ? injector->paste_text(whole, options.paste_keys)
                                                      : type_chunks(*injector, chunks);
  }
  // Runs even after a failed begin_text or insertion; the earlier error is the one returned.
  Status ended = injector->end_text();
  return inserted ? ended : inserted;
}

Status inject(AppHandle& app, std::string_view text, const InsertOptions& options) {
  // Typing may change how typing works: the desktop refused its permission,
  // the first text chose the backend, a paste went in.
  const auto before = typing_status(app);
  Status typed = inject(app.platform.injector, text, options);
  publish_if_changed(app, before);
  return typed;
}

}  // namespace murmurly::injection
