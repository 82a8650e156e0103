#pragma once
// What every operation may reach: the shared state records, the event
// broadcaster, the platform services and the blocking-work pool. Owned by the
// front end (the desktop app or the command-line tool) for the process's life.
#include <filesystem>

#include "common/events.h"
#include "common/result.h"
#include "common/task_pool.h"
#include "platform/windows.h"

namespace murmurly {

// Owned by the domains that define them; the handle only points at them.
class Db;
struct TranscribeState;

namespace platform {
class AudioBackend;
class KeyStore;
class TextInjector;
class HotkeyService;
class CuePlayer;
class LoginStart;
class DesktopShortcuts;
}  // namespace platform

// Platform services that some front ends lack; a null pointer means "not
// available here" and the operations using it fail with a clear text.
struct PlatformServices {
  platform::WindowHost* windows = nullptr;
  platform::AudioBackend* audio = nullptr;
  platform::KeyStore* keys = nullptr;
  platform::TextInjector* injector = nullptr;
  platform::HotkeyService* hotkeys = nullptr;
  platform::CuePlayer* cues = nullptr;
  platform::LoginStart* login_start = nullptr;
  platform::DesktopShortcuts* desktop_shortcuts = nullptr;
};

struct AppHandle {
  Db& db;
  TranscribeState& transcribe;
  EventBus& events;
  TaskPool& blocking;
  Result<std::filesystem::path> config_dir;  // the error when it cannot be resolved
  PlatformServices platform;
};

}  // namespace murmurly
