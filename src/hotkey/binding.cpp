#include "hotkey/binding.h"

#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "platform/hotkey.h"
#include "store/db.h"
#include "store/settings.h"

namespace murmurly::hotkey {

namespace {

constexpr const char* kNoService = "global shortcuts are not available here";

// Runs on the service's thread: builds the payload and broadcasts, nothing more.
platform::HotkeyService::Handler report_to(EventBus& events, std::string mode) {
  return [&events, mode = std::move(mode)](platform::KeyState state) {
    const char* kind = "released";
    if (state == platform::KeyState::pressed) kind = mode == "toggle" ? "toggled" : "pressed";
    Json payload = Json::object();
    payload["kind"] = kind;
    payload["mode"] = mode;
    events.emit(kEvent, payload);
  };
}

Status register_saved_binding(AppHandle& app) {
  auto pool = TRY(app.db.pool());
  auto saved = TRY(settings::load(*pool));
  auto applied = apply_binding(app, saved.hotkey_binding, saved.hotkey_mode);
  if (!applied) {
    fmt::print(stderr, "[murmurly] global shortcut {} not registered: {}\n", saved.hotkey_binding, applied.error());
    std::fflush(stderr);
  }
  return applied;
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

  auto registered = service->register_shortcut(shortcut, report_to(app.events, std::string(mode)));
  if (!registered) {
    // A refused combination must not cost the user the shortcut that worked.
    if (previous && service->register_shortcut(previous->shortcut, report_to(app.events, previous->mode))) {
      cell.store(std::move(*previous));
    }
    return registered;
  }
  cell.store({shortcut, std::string(mode)});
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
    (void)register_saved_binding(app);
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
  TRY(apply_binding(app, cell, binding, mode));
  auto saved = TRY(settings::load(*pool));
  saved.hotkey_binding = binding;
  saved.hotkey_mode = mode;
  TRY(settings::save(*pool, saved));
  return Binding{mode, binding};
}

}  // namespace murmurly::hotkey

namespace murmurly {

Json JsonCodec<hotkey::Binding>::write(const hotkey::Binding& binding) {
  Json out = Json::object();
  out["mode"] = binding.mode;
  out["binding"] = binding.binding;
  return out;
}

}  // namespace murmurly
