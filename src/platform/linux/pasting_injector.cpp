/*
 * Puts text into the focused application either by typing it through the wrapped injector or by a
 * round trip through the clipboard. A paste saves the clipboard, offers the text, presses the
 * paste keys through that same injector, waits for the application's read and then restores what
 * was there. Both ways note their outcome under one mutex, and typing_status adds it to the
 * injector's own status.
 */
#include "platform/linux/pasting_injector.h"

#include <cstdio>
#include <utility>

namespace murmurly::platform {

namespace {
constexpr const char* kNoClipboard = "cannot paste the text: this desktop offers no clipboard to paste through";
}  // namespace

PastingInjector::PastingInjector(std::shared_ptr<TextInjector> typist, std::shared_ptr<Clipboard> clipboard)
    : typist_(std::move(typist)), clipboard_(std::move(clipboard)) {}

Status PastingInjector::begin_text(std::string_view utf8) { return typist_->begin_text(utf8); }

Status PastingInjector::type_text(std::string_view utf8) {
  // Recorded even when typing failed. No value for the clipboard means that it was not involved,
  // as opposed to false, which means that it was not put back.
  Status typed = typist_->type_text(utf8);
  record("type", std::nullopt);
  return typed;
}

Status PastingInjector::end_text() { return typist_->end_text(); }

bool PastingInjector::types_any_character() { return typist_->types_any_character(); }

Status PastingInjector::press_paste_keys(PasteKeys keys) { return typist_->press_paste_keys(keys); }

// The user's content is read before anything changes, and put back on every
// path once the text has been offered: after the application's read of the
// text, or after a while without one.
Status PastingInjector::paste_text(std::string_view utf8, PasteKeys keys) {
  // The early returns down to the offer come before record, so the status keeps describing the
  // previous insertion.
  if (!clipboard_) return fail(kNoClipboard);
  ClipboardContent earlier = TRY(clipboard_->read());
  TRY(clipboard_->offer(text_for_pasting(utf8)));
  // The mark has to precede the key press, because the application may read as soon as the keys
  // arrive. If the mark fails, no keys are pressed and the wait is skipped.
  Status pasted = clipboard_->mark_paste();
  if (pasted) pasted = typist_->press_paste_keys(keys);
  // A timeout is logged but leaves the result a success, since the keys did go out.
  if (pasted && !clipboard_->wait_for_paste_read(kPasteReadLimit)) {
    std::fprintf(stderr, "[murmurly] the application did not read the pasted text in time\n");
  }
  auto restored = clipboard_->restore(std::move(earlier));
  if (!restored) std::fprintf(stderr, "[murmurly] the clipboard was not put back: %s\n", restored.error().c_str());
  record("paste", restored && *restored);
  return pasted;
}

void PastingInjector::record(const char* insert, std::optional<bool> restored) {
  std::lock_guard lock(mutex_);
  last_insert_ = insert;
  clipboard_restored_ = restored;
}

TypingStatus PastingInjector::typing_status() {
  // Asked before locking, so the mutex is not held during the injector's own work.
  TypingStatus status = typist_->typing_status();
  std::lock_guard lock(mutex_);
  status.insert = last_insert_;
  status.clipboard_restored = clipboard_restored_;
  return status;
}

Status PastingInjector::ask_permission() { return typist_->ask_permission(); }

void PastingInjector::stop_by(std::chrono::steady_clock::time_point deadline) { typist_->stop_by(deadline); }

}  // namespace murmurly::platform
