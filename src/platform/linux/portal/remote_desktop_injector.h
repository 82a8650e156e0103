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
// the keysym.
#include <cstdint>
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
  // Key calls sent before their answers are awaited. The bus and the desktop
  // take them in order, so typing goes as fast as the desktop answers, while
  // a refusal (the session closed) still stops it within a few keys.
  int keys_in_flight = 64;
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
  TypingStatus typing_status() override;
  Status ask_permission() override;

  struct Shared;

 private:
  Status connect();
  Status open_session();
  Result<std::string> create_session();
  Status select_keyboard(const std::string& session);
  Status start(const std::string& session);
  void keep_restore_token(const char* token);
  Status ensure_session();
  // Sends the keys; the index of the first one the desktop refused, if any.
  struct Refusal {
    std::size_t index;
    std::string error;
  };
  std::optional<Refusal> send(const std::string& session, const std::vector<std::int32_t>& keysyms);

  RemoteDesktopParams params_;
  std::shared_ptr<KeyStore> grants_;
  std::shared_ptr<Shared> shared_;
  // Serialises the session's set-up and the typing.
  std::mutex mutex_;
  std::unique_ptr<portal::Connection> connection_;
  std::optional<std::uint32_t> version_;
};

}  // namespace murmurly::platform
