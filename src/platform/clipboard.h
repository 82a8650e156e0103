#pragma once
// The clipboard, as pasting a text uses it: keep what the user had on it,
// offer the text, learn when the application the text is pasted into has
// read it, and put the user's content back. Only the clipboard is used; the
// primary selection (what is selected, pasted with the middle button) is
// never touched.
//
// Implementations are safe to call from any thread and need no main loop of
// the caller: what this process offers is served from a thread of the
// backend's own for as long as the clipboard stays this process's.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace murmurly::platform {

// The most the clipboard may hold (all of its types together) for a paste to
// keep it and put it back.
inline constexpr std::size_t kClipboardContentLimit = std::size_t{16} << 20;
// How long a paste waits for the application to read the text before the
// user's content is put back all the same.
inline constexpr std::chrono::milliseconds kPasteReadLimit{2000};
// The type whose data "secret" asks clipboard managers not to keep what is
// offered beside it (the convention of KDE's Klipper, followed by others).
inline constexpr const char* kPasswordManagerHint = "x-kde-passwordManagerHint";

// One type the clipboard offers with its bytes. The type is a MIME type
// ("text/plain;charset=utf-8", "image/png") or an X11 target name
// ("UTF8_STRING"), as the owner named it.
struct ClipboardItem {
  std::string type;
  std::vector<std::uint8_t> bytes;
  // On X11, how the owner labelled the bytes (the property's type, and its
  // unit: 8, 16 or 32 bits), so that they are handed out again as they came.
  // Empty elsewhere, and then the type names itself with units of 8 bits.
  std::string x11_type;
  std::uint8_t x11_format = 8;

  bool operator==(const ClipboardItem&) const = default;
};

// Everything the clipboard holds; no item at all is an empty clipboard.
struct ClipboardContent {
  std::vector<ClipboardItem> items;

  bool empty() const { return items.empty(); }
  std::size_t size() const {
    std::size_t total = 0;
    for (const auto& item : items) total += item.bytes.size();
    return total;
  }
  const ClipboardItem* find(std::string_view type) const {
    for (const auto& item : items) {
      if (item.type == type) return &item;
    }
    return nullptr;
  }

  bool operator==(const ClipboardContent&) const = default;
};

// A text as the clipboard offers it for pasting: the plain-text types every
// toolkit asks for, all in UTF-8 (STRING, the old Latin-1 type, only where
// the text is Latin-1), and the hint that keeps clipboard managers from
// storing it. `utf8` is well-formed UTF-8.
inline ClipboardContent text_for_pasting(std::string_view utf8) {
  const std::vector<std::uint8_t> bytes(utf8.begin(), utf8.end());
  ClipboardContent content;
  for (const char* type : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT"}) {
    content.items.push_back({type, bytes, type == std::string_view("TEXT") ? "UTF8_STRING" : "", 8});
  }
  std::vector<std::uint8_t> latin1;
  bool is_latin1 = true;
  for (std::size_t i = 0; i < utf8.size() && is_latin1; ++i) {
    const auto byte = static_cast<std::uint8_t>(utf8[i]);
    if (byte < 0x80) {
      latin1.push_back(byte);
    } else if ((byte == 0xC2 || byte == 0xC3) && i + 1 < utf8.size()) {
      latin1.push_back(static_cast<std::uint8_t>(((byte & 0x1F) << 6) | (static_cast<std::uint8_t>(utf8[++i]) & 0x3F)));
    } else {
      is_latin1 = false;
    }
  }
  if (is_latin1) content.items.push_back({"STRING", std::move(latin1), "", 8});
  content.items.push_back({kPasswordManagerHint, {'s', 'e', 'c', 'r', 'e', 't'}, "", 8});
  return content;
}

// How a paste went, in the order its steps are called:
//
//   auto earlier = TRY(clipboard.read());
//   TRY(clipboard.offer(text_for_pasting(text)));
//   TRY(clipboard.mark_paste());
//   ... send the paste shortcut ...
//   bool pasted = clipboard.wait_for_paste_read(kPasteReadLimit);
//   bool restored = TRY(clipboard.restore(std::move(earlier)));
//
// restore() belongs on every path once offer() has succeeded, also when the
// shortcut could not be sent.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Which clipboard this is: "wayland-data-control" or "x11".
  virtual std::string_view backend() const = 0;

  // Every type the clipboard offers now, with its bytes; an empty clipboard
  // gives an empty content. Fails, keeping nothing, when the types hold more
  // than kClipboardContentLimit bytes together or the program that owns the
  // clipboard does not hand them over.
  virtual Result<ClipboardContent> read() = 0;

  // Makes `content` the clipboard's content, served by this process; an
  // empty content empties the clipboard. Returns once the desktop has taken
  // it, so that a paste asked for afterwards gets it.
  virtual Status offer(ClipboardContent content) = 0;

  // The paste shortcut is about to be sent. Reads of the offered content's
  // types (all but kPasswordManagerHint) that the pasting application makes
  // from now on are what wait_for_paste_read() waits for; reads asked
  // before, and those the desktop or a clipboard manager makes on its own,
  // are not.
  virtual Status mark_paste() = 0;

  // Waits until the first such read has been answered. False when `limit`
  // passes without one, or another program has taken the clipboard.
  virtual bool wait_for_paste_read(std::chrono::milliseconds limit) = 0;

  // Puts `earlier` back on the clipboard (every type, byte for byte; an
  // empty content empties it), served by this process from then on, if the
  // clipboard still holds what offer() put there. False when another program
  // has taken the clipboard since: its content stays.
  virtual Result<bool> restore(ClipboardContent earlier) = 0;
};

}  // namespace murmurly::platform
