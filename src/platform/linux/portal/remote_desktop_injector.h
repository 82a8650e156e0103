#pragma once
// Typing through the desktop's remote-desktop portal (org.freedesktop.portal.
// RemoteDesktop), the way into native windows on GNOME and KDE Plasma, which
// give Wayland clients no virtual keyboard.
//
// The desktop asks the user before a program may type. So one session, with
// the keyboard alone, serves every text for the life of the process: it is
// opened by the first text, and again only when the desktop has closed it.
// Where the portal's interface version is 2 or later the session asks to
// persist, and the desktop hands back a restore token that lets a later
// start have the keyboard without asking. The token grants control of the
// keyboard: it lives in the keyring only, and a new one replaces it at every
// start (each token is good for one use).
//
// Each character is a keysym press and release, with no modifier: the
// desktop picks the key (and the modifiers) of the user's layout that gives
// the keysym. Each key event is sent only once the one before it has been
// answered: the portal hands every call to a thread of its own, and calls
// that overlap reach the desktop in any order (a character's Shift lands on
// another one, a release before its press leaves a key held). Every key this
// injector presses is released again, also when typing fails or stops.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/injector.h"
#include "platform/keystore.h"

namespace murmurly::platform {

namespace portal {
class Connection;
}

inline constexpr const char* kTypingRefusedText =
    "Typing needs your permission: Murmurly asked the desktop to let it type, and the request was refused";

struct RemoteDesktopParams {
  // How long the desktop may take: a call, and the permission dialog (the
  // user reading it).
  int call_ms = 10'000;
  int dialog_ms = 120'000;
  // After a start that showed the desktop's permission dialog (one answered
  // later than `asked_after`), the window the text is for has the keyboard
  // focus again only once the dialog has gone, which nothing tells a client:
  // the first key waits `settle`. On GNOME 43 the focus came back between
  // 13 ms before and 136 ms after the answer (ten dialogs, a busy machine).
  std::chrono::milliseconds asked_after{250};
  std::chrono::milliseconds settle{300};
};

// A key of the portal's keyboard: a keysym, which the desktop finds in the
// user's layout, or a key code (evdev), the key at that place whatever the
// layout.
struct PortalKey {
  enum class Kind { keysym, keycode };
  Kind kind = Kind::keysym;
  std::int32_t value = 0;
  bool operator==(const PortalKey&) const = default;
};

class RemoteDesktopInjector final : public TextInjector {
 public:
  // `grants` keeps the restore token between starts.
  explicit RemoteDesktopInjector(std::shared_ptr<KeyStore> grants, RemoteDesktopParams params = {});
  ~RemoteDesktopInjector() override;
  RemoteDesktopInjector(const RemoteDesktopInjector&) = delete;
  RemoteDesktopInjector& operator=(const RemoteDesktopInjector&) = delete;

  // Whether the desktop offers the portal with a keyboard; asks the user
  // nothing.
  Status available();

  Status begin_text(std::string_view utf8) override;
  Status type_text(std::string_view utf8) override;
  Status end_text() override;
  TypingStatus typing_status() override;
  Status ask_permission() override;

  // Only what the user's layout has: the desktop drops other keysyms.
  bool types_any_character() override { return false; }
  // By key code, found in the user's layout (the keysym "v" is dropped by
  // a layout without Latin letters, and a fixed key code is another letter
  // on another layout).
  Status press_paste_keys(PasteKeys keys) override;

  // Presses `chord` (modifiers first) and releases it in reverse order: a
  // shortcut such as the paste keys, through the same keyboard as typing.
  Status press_chord(const std::vector<PortalKey>& chord);

  void stop_by(std::chrono::steady_clock::time_point deadline) override;

  struct Shared;

 private:
  Status connect();
  Status open_session();
  Result<std::string> create_session();
  Status select_keyboard(const std::string& session);
  Status start(const std::string& session);
  void keep_restore_token(const char* token);
  Status ensure_session();
  std::string current_session();
  // One key event, answered before it returns; a press is remembered until
  // its release.
  Status send(const std::string& session, PortalKey key, bool pressed);
  // Presses and releases each key in turn; stops at the first refusal.
  struct Refusal {
    std::size_t index;
    std::string error;
  };
  bool past_deadline();
  std::optional<Refusal> tap_each(const std::string& session, const std::vector<PortalKey>& keys);
  void release_held(const std::string& session);
  Status with_session(const std::function<std::optional<Refusal>(const std::string& session)>& keys);

  RemoteDesktopParams params_;
  std::shared_ptr<KeyStore> grants_;
  std::shared_ptr<Shared> shared_;
  // Serialises the session's set-up and the typing.
  std::mutex mutex_;
  std::unique_ptr<portal::Connection> connection_;
  std::optional<std::uint32_t> version_;
  // Keys pressed and not yet released, in the order they went down.
  std::vector<PortalKey> held_;
  // Whether the next key is the first of a session the user has just allowed.
  bool settle_first_key_ = false;
  // No key goes down from then on (the process is ending).
  std::mutex deadline_mutex_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace murmurly::platform
