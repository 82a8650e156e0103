#pragma once
// What the two halves of the stand-in desktop portal share (global
// shortcuts in stand_in_portal.cpp, the remote desktop in
// stand_in_remote_desktop.cpp): the portal's object paths and the way its
// requests answer.
#include <gio/gio.h>

#include <string>

namespace stand_in {

inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kControlPath = "/dev/murmurly/test/portal";
inline constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

// The path of a request or session object the caller asked for with the
// token `key` of `options` ("handle_token", "session_handle_token"):
// <portal>/<kind>/<caller's unique name without ":" and with "." as "_">/<token>.
std::string object_path(const char* kind, const char* sender, GVariant* options, const char* key);

// Answers as desktops do: the call returns the request's path at once, and
// its Response follows once the main loop runs again. Takes `results` if it
// is floating.
void respond_later(GDBusConnection* connection, const std::string& request, guint32 response, GVariant* results);

GVariant* empty_results();

// Serves org.freedesktop.portal.RemoteDesktop and its test interface.
void serve_remote_desktop(GDBusConnection* connection);

}  // namespace stand_in
