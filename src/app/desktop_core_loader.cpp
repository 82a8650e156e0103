/*
 * Lets commands arrive from the pages while the core's module is still loading. Under one mutex a
 * command is queued while neither core nor error is set, handed to the core once there is one, or
 * answered with the load error. loaded() ends the queueing by setting one of the two and empties
 * the queue in order.
 */
#include "app/desktop_core_loader.h"

#include <dlfcn.h>

#include <utility>

#include <fmt/format.h>

#include "app/core_module.h"

namespace murmurly {
Result<std::unique_ptr<DesktopCore>> load_desktop_core() {
  void* module = TRY(load_core_module());
  // dlsym checks only the name, so CreateDesktopCore has to match the signature of the module's
  // extern "C" function.
  auto* create = reinterpret_cast<CreateDesktopCore*>(dlsym(module, kDesktopCoreEntry));
  if (!create) return fail(fmt::format("the application's core has no desktop entry: {}", dlerror()));
  std::unique_ptr<DesktopCore> core(create());
  if (!core) return fail("the application's core did not start");
  return core;
}

bool LoadingCore::dispatch(std::string_view command, Json args, platform::ShellConfig::Reply reply) {
  std::unique_lock lock(mutex_);
  if (core_) {
    // The command runs without the lock, so one that blocks does not hold up the other callers.
    // detach() leaves core_ in place, which keeps this reference good after the unlock.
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
  // A copy, because dispatch() is given the original even when it turns the command down.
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
