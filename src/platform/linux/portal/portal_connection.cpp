/*
 * Runs a private session bus connection to the desktop portal and turns its delayed answers into
 * blocking calls. open connects, installs a message filter and subscribes to signals; it must
 * succeed before request or property is used. request files an empty slot under the path it
 * expects, calls the method and sleeps until the filter, on GDBus's thread, fills that slot. The
 * slots, the stop flag and the condition variable sit in a Shared block owned jointly by the
 * connection and its filter.
 */
#include "platform/linux/portal/portal_connection.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace murmurly::platform::portal {

namespace {

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

std::string text_of(const GError* error) { return error && error->message ? error->message : "unknown error"; }

// The object path of a request the portal will make for this connection
// with `token` (its unique name without ":" and with "." as "_").
std::string request_path(GDBusConnection* connection, const std::string& token) {
  // With the unique name ":1.42" and the token "murmurly3" the path ends in
  // "/request/1_42/murmurly3".
  std::string sender = g_dbus_connection_get_unique_name(connection);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  std::ranges::replace(sender, '.', '_');
  return fmt::format("{}/request/{}/{}", kObjectPath, sender, token);
}

}  // namespace

// What the message filter (on GDBus's own thread) shares with the connection.
struct Connection::Shared {
  std::mutex mutex;
  std::condition_variable answered;
  std::map<std::string, std::optional<Answer>> pending;  // request path -> answer once it came
  // Set by stop and not reset, so a stopped connection stays stopped even if open connects it
  // again.
  bool stopped = false;
  SignalHandler on_signal;

  void on_response(const char* path, GVariant* body) {
    Answer answer;
    GVariant* results = nullptr;
    // The "@" format hands over a new reference to the results, which the answer then owns; they
    // outlive the message.
    g_variant_get(body, "(u@a{sv})", &answer.response, &results);
    answer.results.reset(results);
    std::lock_guard lock(mutex);
    auto waiting = pending.find(path);
    // No slot means that nobody waits for this path, for instance because the request has already
    // timed out; the answer is dropped.
    if (waiting == pending.end()) return;
    waiting->second = std::move(answer);
    answered.notify_all();
  }
};

namespace {

GDBusMessage* filter_messages(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  // Outgoing messages, replies and errors pass through untouched. Returning the message lets GDBus
  // go on with it, while returning null would swallow it.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return message;
  auto& shared = **static_cast<std::shared_ptr<Connection::Shared>*>(data);
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  const char* path = g_dbus_message_get_path(message);
  GVariant* body = g_dbus_message_get_body(message);
  if (!interface || !member || !path) return message;
  if (std::string_view(interface) == kRequestInterface) {
    // The type is checked first because g_variant_get requires a value that matches its format
    // string.
    if (std::string_view(member) == "Response" && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(ua{sv})"))) {
      shared.on_response(path, body);
    }
  } else if (shared.on_signal) {
    // Runs on GDBus's thread without the Shared mutex held. A slow handler delays the messages
    // behind it, including the Response a request is waiting for.
    shared.on_signal(message);
  }
  return message;
}

void free_filter_data(gpointer data) { delete static_cast<std::shared_ptr<Connection::Shared>*>(data); }

}  // namespace

// The builder takes over the floating values, and the result is floating too: the call or
// container it is put into becomes its owner, so the caller must not unref it.
GVariant* options(const std::string& token, const std::vector<std::pair<const char*, GVariant*>>& more) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  for (const auto& [key, value] : more) g_variant_builder_add(&options, "{sv}", key, value);
  return g_variant_builder_end(&options);
}

Connection::Connection(std::string purpose, std::vector<std::string> rules, SignalHandler on_signal)
    : purpose_(std::move(purpose)), rules_(std::move(rules)), shared_(std::make_shared<Shared>()) {
  shared_->on_signal = std::move(on_signal);
}

Connection::~Connection() {
  if (!bus_) return;
  // Closing here ends this client's connection alone, because open made a private one instead of
  // taking GLib's shared bus.
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  drop();
}

void Connection::drop() {
  if (!bus_) return;
  // The filter goes before the reference does. Its heap-held share of Shared is released through
  // free_filter_data, so a filter call still under way on the other thread keeps valid data.
  g_dbus_connection_remove_filter(bus_, filter_);
  g_object_unref(bus_);
  bus_ = nullptr;
}

Status Connection::open() {
  // Cheap to call before each operation: an open connection is kept, and a closed one is dropped
  // and replaced.
  if (bus_ && !g_dbus_connection_is_closed(bus_)) return {};
  drop();
  GError* raw = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  if (!address) {
    ErrorPtr error(raw);
    return fail(fmt::format("{}: no session bus ({})", purpose_, text_of(error.get())));
  }
  bus_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  g_free(address);
  if (!bus_) {
    ErrorPtr error(raw);
    return fail(fmt::format("{}: cannot reach the session bus ({})", purpose_, text_of(error.get())));
  }
  // Losing the bus must not end the process; the next open connects again.
  g_dbus_connection_set_exit_on_close(bus_, FALSE);
  // The filter gets its own shared_ptr on the heap, so Shared lives until both the connection and
  // the filter have let go of it.
  filter_ = g_dbus_connection_add_filter(bus_, filter_messages, new std::shared_ptr<Shared>(shared_), free_filter_data);
  std::vector<std::string> rules = rules_;
  // The Response rule is added for every client, since request depends on it whatever rules the
  // owner passed.
  rules.insert(rules.begin(), fmt::format("type='signal',sender='{}',interface='{}',member='Response'", kBusName,
                                          kRequestInterface));
  for (const auto& rule : rules) {
    VariantPtr reply(g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "AddMatch", g_variant_new("(s)", rule.c_str()),
                                                 nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
    if (!reply) {
      ErrorPtr error(raw);
      return fail(fmt::format("{}: the session bus refused to pass on the portal's signals ({})", purpose_,
                              text_of(error.get())));
    }
  }
  return {};
}

// The counter is raised before use and runs on across reconnects: with an empty kind the tokens
// are "murmurly1", "murmurly2" and so on.
std::string Connection::new_token(std::string_view kind) { return fmt::format("murmurly{}{}", kind, ++next_token_); }

Result<Answer> Connection::request(const char* interface, const char* method, const std::string& token,
                                   GVariant* parameters, int patience_ms) {
  Shared& shared = *shared_;
  const std::string expected = request_path(bus_, token);
  {
    std::lock_guard lock(shared.mutex);
    // The slot must exist before the call goes out, because the Response can arrive before the
    // method's own reply and on_response drops answers without a slot.
    shared.pending[expected];
  }
  GError* raw = nullptr;
  // No lock is held during the call, so the filter can store an early answer. The patience applies
  // to this call and again to the wait below, so a request can take up to twice that time.
  VariantPtr reply(g_dbus_connection_call_sync(bus_, kBusName, kObjectPath, interface, method, parameters,
                                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, patience_ms, nullptr,
                                               &raw));
  std::unique_lock lock(shared.mutex);
  if (!reply) {
    shared.pending.erase(expected);
    ErrorPtr error(raw);
    return fail(fmt::format("{}: the desktop's portal failed ({})", purpose_, text_of(error.get())));
  }
  const char* handle = nullptr;
  g_variant_get(reply.get(), "(&o)", &handle);
  std::string path = handle ? handle : expected;
  if (path != expected) {
    // An older portal chose the path itself; its answer may still come.
    shared.pending.erase(expected);
    shared.pending[path];
  }
  // The predicate is tested before sleeping, so an answer that is already there returns at once.
  // The wait releases the mutex, which on_response needs to fill the slot.
  const bool came = shared.answered.wait_for(lock, std::chrono::milliseconds(patience_ms),
                                             [&] { return shared.pending[path].has_value() || shared.stopped; });
  auto answer = std::move(shared.pending[path]);
  shared.pending.erase(path);
  // Covers both a timeout and a stop without an answer. If the answer came before the stop, it is
  // still returned.
  if (!came || !answer) return fail(fmt::format("{}: the desktop's portal did not answer", purpose_));
  return std::move(*answer);
}

Result<VariantPtr> Connection::property(const char* interface, const char* name, int patience_ms) {
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus_, kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Get",
                                               g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                               G_DBUS_CALL_FLAGS_NONE, patience_ms, nullptr, &raw));
  if (!reply) {
    ErrorPtr error(raw);
    // The bare bus text, without the purpose in front, so that the caller can word the error
    // itself.
    return fail(text_of(error.get()));
  }
  GVariant* boxed = nullptr;
  // The property arrives boxed in a variant. Unboxing gives a new reference, which stays valid
  // after the reply is released.
  g_variant_get(reply.get(), "(v)", &boxed);
  return VariantPtr(boxed);
}

void Connection::close_session(const std::string& handle, int patience_ms) {
  if (handle.empty() || !bus_ || g_dbus_connection_is_closed(bus_)) return;
  // Neither the reply nor an error is looked at: a session that has already gone needs nothing
  // more.
  VariantPtr reply(g_dbus_connection_call_sync(bus_, kBusName, handle.c_str(), kSessionInterface, "Close", nullptr,
                                               nullptr, G_DBUS_CALL_FLAGS_NONE, patience_ms, nullptr, nullptr));
}

void Connection::stop() {
  std::lock_guard lock(shared_->mutex);
  // Touches nothing but Shared, under its mutex, which is why another thread may call it while
  // request waits. It wakes the wait for a Response but does not cut short a method call still
  // waiting for its reply.
  shared_->stopped = true;
  shared_->answered.notify_all();
}

Result<std::string> session_handle_of(const Answer& answer, std::string_view purpose) {
  const char* handle = nullptr;
  // The lookup fails on a type mismatch, so the object path is tried first and then the string.
  // The pointer borrows from the answer, hence the copy returned below.
  if (!g_variant_lookup(answer.results.get(), "session_handle", "&o", &handle) &&
      !g_variant_lookup(answer.results.get(), "session_handle", "&s", &handle)) {
    return fail(fmt::format("{}: the desktop's portal gave no session", purpose));
  }
  return std::string(handle);
}

}  // namespace murmurly::platform::portal
