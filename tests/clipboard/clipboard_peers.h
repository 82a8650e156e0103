#pragma once
// The other programs on the clipboard in the clipboard tests: an application
// that copies (murmurly-clipboard-peer, GTK on X11), and the desktops' own
// command-line clients, xclip on X11 and wl-clipboard on Wayland.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "fixtures/helper_process.h"
#include "platform/clipboard.h"

namespace murmurly::testing {

using Environment = std::map<std::string, std::string>;

// Bytes that are not text: a PNG signature, then every byte value in a
// repeatable pseudo-random order.
std::string image_bytes(std::size_t size);

// The content of one type, as the tests write and compare it.
struct Copied {
  std::string type;
  std::string bytes;
};

// An application (GTK, on X11 unless `environment` says otherwise) that has
// copied `items` (and selected `primary`, when given). Ready once the
// clipboard is its own; with `on_key`, once its window (kCopyingWindow) is
// shown: it copies at the first key pressed in it.
inline constexpr const char* kCopyingWindow = "Murmurly clipboard peer";
class CopyingApplication {
 public:
  static Result<std::unique_ptr<CopyingApplication>> start(const std::filesystem::path& dir,
                                                           const std::vector<Copied>& items,
                                                           const Environment& environment = {},
                                                           const std::string& primary = "", bool on_key = false);
  // Whether it has copied, and whether another program has taken the clipboard from it since.
  bool owns_the_clipboard() const;
  bool lost_the_clipboard() const;

 private:
  CopyingApplication(std::unique_ptr<HelperProcess> process, std::filesystem::path output)
      : process_(std::move(process)), output_(std::move(output)) {}
  std::unique_ptr<HelperProcess> process_;
  std::filesystem::path output_;
};

// What a program reading `type` from the X11 clipboard (or the primary
// selection) gets; fails when xclip gets nothing.
Result<std::string> xclip_read(const std::string& type, const Environment& environment = {},
                               const std::string& selection = "clipboard");

// The same through wl-paste on the Wayland desktop; `type` empty reads text.
Result<std::string> wl_paste(const std::string& type, bool primary = false);
// The types wl-paste lists; fails when the clipboard is empty.
Result<std::vector<std::string>> wl_paste_types();
// wl-copy puts `bytes` on the Wayland clipboard (or primary selection).
Status wl_copy(const std::filesystem::path& dir, const std::string& type, const std::string& bytes,
               bool primary = false);

// The content as the backends give it, for comparisons.
platform::ClipboardItem item_of(const Copied& copied);
std::string text_of(const platform::ClipboardItem& item);

}  // namespace murmurly::testing
