#include "hotkey/binding.h"

#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "pipeline/dictation.h"
#include "platform/hotkey.h"
#include "store/db.h"
#include "store/settings.h"

namespace murmurly::hotkey {

namespace {

constexpr const char* kNoService = "global shortcuts are not available here";

// Runs on the service's thread: tells the pages and queues the dictation's
// action, nothing more.
platform::HotkeyService::Handler report_to(AppHandle& app, std::string mode) {
  return [&app, mode = std::move(mode)](platform::KeyState state) {
    const bool pressed = state == platform::KeyState::pressed;
    const char* kind = "released";
    if (pressed) kind = mode == "toggle" ? "toggled" : "pressed";
    Json payload = Json::object();
    payload["kind"] = kind;
    payload["mode"] = mode;
    app.events.emit(kEvent, payload);
    if (pressed) {
      dictation::press(app, mode);
    } else {
      dictation::release(app, mode);
    }
  };
}

void publish(AppHandle& app, RegisteredShortcut& cell, const ShortcutStatus& status) {
  if (cell.set_status(status)) app.events.emit(kStatusEvent, to_json(status));
}

ShortcutStatus outcome(AppHandle& app, std::string_view binding, std::string_view mode, const Status& applied) {
  ShortcutStatus status;
  status.binding = std::string(binding);
  status.mode = std::string(mode);
  status.active = applied.has_value();
  if (!applied) status.error = applied.error();
  platform::HotkeyService* service = app.platform.hotkeys;
  status.available = service && service->offers_shortcuts();
  if (applied && service) {
    if (auto unbound = service->unbound_reason(); !unbound.empty()) {
      status.active = false;
      status.error = std::move(unbound);
    } else if (auto trigger = service->trigger_description(); !trigger.empty()) {
      status.trigger = std::move(trigger);
    }
  }
  return status;
}

// The desktop changed the keys of the registered shortcut (its user gave it
// keys, or took them): the status says so.
void refresh_status(AppHandle& app, RegisteredShortcut& cell) {
  const ShortcutStatus shown = cell.status();
  if (!cell.copy() || !shown.binding || !shown.mode) return;
  publish(app, cell, outcome(app, *shown.binding, *shown.mode, Status{}));
}

Status register_saved_binding(AppHandle& app, RegisteredShortcut& cell) {
  auto pool = TRY(app.db.pool());
  auto saved = TRY(settings::load(*pool));
  auto applied = apply_binding(app, cell, saved.hotkey_binding, saved.hotkey_mode);
  publish(app, cell, outcome(app, saved.hotkey_binding, saved.hotkey_mode, applied));
  if (!applied) {
    fmt::print(stderr, "[murmurly] global shortcut {} not registered: {}\n", saved.hotkey_binding, applied.error());
    std::fflush(stderr);
  }
  return applied;
}

// The mode a press from outside the process is acted on in.
Result<std::string> current_mode(AppHandle& app, const RegisteredShortcut& cell) {
  if (auto entry = cell.copy()) return entry->mode;
  auto pool = TRY(app.db.pool());
  return TRY(settings::load(*pool)).hotkey_mode;
}

}  // namespace

std::optional<RegisteredShortcut::Entry> RegisteredShortcut::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(entry_, std::nullopt);
}

void RegisteredShortcut::store(Entry entry) {
  std::lock_guard lock(mutex_);
  entry_ = std::move(entry);
}

std::optional<RegisteredShortcut::Entry> RegisteredShortcut::copy() const {
  std::lock_guard lock(mutex_);
  return entry_;
}

ShortcutStatus RegisteredShortcut::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool RegisteredShortcut::set_status(ShortcutStatus status) {
  std::lock_guard lock(mutex_);
  if (status_ == status) return false;
  status_ = std::move(status);
  return true;
}

RegisteredShortcut& current() {
  static RegisteredShortcut cell;
  return cell;
}

Status apply_binding(AppHandle& app, std::string_view binding, std::string_view mode) {
  return apply_binding(app, current(), binding, mode);
}

Status apply_binding(AppHandle& app, RegisteredShortcut& cell, std::string_view binding, std::string_view mode) {
  const Shortcut shortcut = TRY(parse_shortcut(binding));
  platform::HotkeyService* service = app.platform.hotkeys;
  if (!service) return fail(kNoService);

  auto previous = cell.take();
  if (previous) (void)service->unregister_shortcut(previous->shortcut);

  auto registered = service->register_shortcut(shortcut, report_to(app, std::string(mode)));
  if (!registered) {
    // A refused combination must not cost the user the shortcut that worked.
    if (previous && service->register_shortcut(previous->shortcut, report_to(app, previous->mode))) {
      cell.store(std::move(*previous));
    }
    return registered;
  }
  cell.store({shortcut, std::string(mode)});
  service->watch_binding([&app, &cell] { refresh_status(app, cell); });
  return {};
}

std::shared_future<void> install(AppHandle& app, TaskPool& workers, std::shared_future<void> database_ready) {
  (void)current();
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = done->get_future().share();
  // Waiting for the database, not a fixed delay: a slow disk must not leave
  // the user without the shortcut.
  workers.spawn([&app, database_ready = std::move(database_ready), done] {
    database_ready.wait();
    (void)register_saved_binding(app, current());
    done->set_value();
  });
  return finished;
}

Result<Binding> get_binding(AppHandle& app) {
  auto pool = TRY(app.db.pool());
  auto saved = TRY(settings::load(*pool));
  return Binding{saved.hotkey_mode, saved.hotkey_binding};
}

Result<Binding> set_binding(AppHandle& app, const std::string& binding, const std::string& mode) {
  return set_binding(app, current(), binding, mode);
}

Result<Binding> set_binding(AppHandle& app, RegisteredShortcut& cell, const std::string& binding,
                            const std::string& mode) {
  TRY(parse_shortcut(binding));
  // Without a database nothing could be saved: better to change nothing.
  auto pool = TRY(app.db.pool());
  auto applied = apply_binding(app, cell, binding, mode);
  if (!applied) {
    // The shortcut in use before stays in use and keeps its status. With
    // none in use, the status says why: of the saved shortcut where one
    // was tried, else of this one.
    auto status = cell.status();
    if (!cell.copy()) {
      ShortcutStatus refused = outcome(app, binding, mode, applied);
      if (status.binding) {
        refused.binding = status.binding;
        refused.mode = status.mode;
      }
      publish(app, cell, refused);
    }
    return fail(std::move(applied).error());
  }
  publish(app, cell, outcome(app, binding, mode, applied));
  auto saved = TRY(settings::load(*pool));
  saved.hotkey_binding = binding;
  saved.hotkey_mode = mode;
  TRY(settings::save(*pool, saved));
  return Binding{mode, binding};
}

ShortcutStatus get_status() { return get_status(current()); }

ShortcutStatus get_status(const RegisteredShortcut& cell) { return cell.status(); }

ShortcutStatus get_status(AppHandle& app) {
  ShortcutStatus status = get_status();
  // Nothing tried yet (a process that registers no shortcut of its own):
  // whether the desktop gives applications global shortcuts at all can
  // still be told.
  if (!status.binding) status.available = app.platform.hotkeys && app.platform.hotkeys->offers_shortcuts();
  return status;
}

Status press(AppHandle& app) {
  dictation::press(app, TRY(current_mode(app, current())));
  return {};
}

Status release(AppHandle& app) {
  dictation::release(app, TRY(current_mode(app, current())));
  return {};
}

}  // namespace murmurly::hotkey

namespace murmurly {

Json JsonCodec<hotkey::Binding>::write(const hotkey::Binding& binding) {
  Json out = Json::object();
  out["mode"] = binding.mode;
  out["binding"] = binding.binding;
  return out;
}

Json JsonCodec<hotkey::ShortcutStatus>::write(const hotkey::ShortcutStatus& status) {
  Json out = Json::object();
  out["binding"] = to_json(status.binding);
  out["mode"] = to_json(status.mode);
  out["active"] = status.active;
  out["error"] = to_json(status.error);
  out["trigger"] = to_json(status.trigger);
  out["available"] = status.available;
  return out;
}

}  // namespace murmurly
