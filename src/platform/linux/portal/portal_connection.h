#pragma once
// What every client of the desktop portal (org.freedesktop.portal.Desktop on
// the session bus) does alike: a connection of its own, whose message filter
// sees only this client's traffic and runs on GDBus's thread with no main
// loop of ours; methods that answer later through the Response signal of a
// request object; the interfaces' properties; sessions.
//
// Not thread-safe: its owner serialises the calls, except stop().
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace murmurly::platform::portal {

inline constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
inline constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

// A request's response codes: granted, cancelled by the user; anything else
// means the desktop ended the interaction another way.
inline constexpr std::uint32_t kGranted = 0;
inline constexpr std::uint32_t kCancelled = 1;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The answer of one request: its response code and results (a{sv}).
struct Answer {
  std::uint32_t response = 2;
  VariantPtr results;
};

// A call's options (a floating a{sv}): the request's handle token and the
// `more` entries (their values floating too).
GVariant* options(const std::string& token, const std::vector<std::pair<const char*, GVariant*>>& more = {});

class Connection {
 public:
  // Gets every signal of the portal that `rules` asked for, except the
  // requests' Response; on GDBus's thread.
  using SignalHandler = std::function<void(GDBusMessage* message)>;

  // `purpose` starts every error text ("cannot register the shortcut").
  // `rules` are D-Bus match rules: the portal's signals reach only the
  // connections that asked for them.
  Connection(std::string purpose, std::vector<std::string> rules, SignalHandler on_signal);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects, or connects again once the bus has closed the connection.
  Status open();
  GDBusConnection* bus() const { return bus_; }
  const std::string& purpose() const { return purpose_; }

  // A token for a request's or a session's object path, new for each call.
  std::string new_token(std::string_view kind);

  // Calls `method`, whose parameters carry `token` as their handle token,
  // and waits up to `patience_ms` for the Response of its request object.
  Result<Answer> request(const char* interface, const char* method, const std::string& token, GVariant* parameters,
                         int patience_ms);

  // The value of a property of the portal's object; the bus's error text
  // when it has none (the desktop offers no such interface).
  Result<VariantPtr> property(const char* interface, const char* name, int patience_ms);

  // Closes a session of this connection; a session already gone is no error.
  void close_session(const std::string& handle, int patience_ms);

  // Ends every wait for a request now, and any later one at once.
  void stop();

  struct Shared;

 private:
  void drop();

  std::string purpose_;
  std::vector<std::string> rules_;
  std::shared_ptr<Shared> shared_;
  GDBusConnection* bus_ = nullptr;
  unsigned filter_ = 0;
  std::uint64_t next_token_ = 0;
};

// The session handle in a CreateSession answer; portals have given it both
// as an object path and as a string.
Result<std::string> session_handle_of(const Answer& answer, std::string_view purpose);

}  // namespace murmurly::platform::portal
