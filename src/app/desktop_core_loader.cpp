#include "app/desktop_core_loader.h"

#include <dlfcn.h>

#include <array>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "platform/paths.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;

// Beside the program in the build tree; in the program's library directory
// once installed.
std::array<fs::path, 2> module_candidates(const fs::path& program_dir) {
  return {program_dir / MURMURLY_CORE_MODULE_NAME,
          (program_dir / MURMURLY_CORE_MODULE_INSTALL_DIR / MURMURLY_CORE_MODULE_NAME).lexically_normal()};
}

Result<std::unique_ptr<DesktopCore>> start_core(const fs::path& path) {
  // Never closed: libraries behind the core keep threads of their own until
  // the process ends.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return fail(fmt::format("cannot load the application's core: {}", dlerror()));
  auto* create = reinterpret_cast<CreateDesktopCore*>(dlsym(module, kDesktopCoreEntry));
  if (!create) return fail(fmt::format("{} is not the application's core: {}", path.string(), dlerror()));
  std::unique_ptr<DesktopCore> core(create());
  if (!core) return fail("the application's core did not start");
  return core;
}

}  // namespace

Result<std::unique_ptr<DesktopCore>> load_desktop_core() {
  const auto candidates = module_candidates(TRY(platform::program_dir()));
  for (const auto& path : candidates) {
    if (fs::exists(path)) return start_core(path);
  }
  return fail(fmt::format("cannot load the application's core: neither {} nor {} exists", candidates[0].string(),
                          candidates[1].string()));
}

bool LoadingCore::dispatch(std::string_view command, Json args, platform::ShellConfig::Reply reply) {
  std::unique_lock lock(mutex_);
  if (core_) {
    DesktopCore& core = *core_;
    lock.unlock();
    return core.dispatch(command, std::move(args), std::move(reply));
  }
  if (error_) {
    const std::string error = *error_;
    lock.unlock();
    reply(fail(error));
    return true;
  }
  waiting_.push_back({std::string(command), std::move(args), std::move(reply)});
  return true;
}

std::string LoadingCore::unknown_command_text(std::string_view command) {
  std::lock_guard lock(mutex_);
  return core_ ? core_->unknown_command_text(command) : std::string();
}

void LoadingCore::send(DesktopCore& core, WaitingCall call) {
  auto reply = call.reply;
  if (!core.dispatch(call.command, std::move(call.args), std::move(call.reply))) {
    reply(fail(core.unknown_command_text(call.command)));
  }
}

void LoadingCore::loaded(Result<std::unique_ptr<DesktopCore>> core, platform::Shell& shell) {
  if (core) {
    (*core)->attach(&shell);
    (*core)->set_up_windows();
  }
  // Under the lock, so that no later call overtakes a waiting one; sending
  // only queues the command's task.
  std::lock_guard lock(mutex_);
  auto waiting = std::exchange(waiting_, {});
  if (core) {
    core_ = std::move(*core);
    for (auto& call : waiting) send(*core_, std::move(call));
    return;
  }
  error_ = core.error();
  for (auto& call : waiting) call.reply(fail(*error_));
}

void LoadingCore::detach() {
  std::lock_guard lock(mutex_);
  if (core_) core_->attach(nullptr);
}

std::optional<std::string> LoadingCore::load_error() {
  std::lock_guard lock(mutex_);
  return error_;
}

}  // namespace murmurly
