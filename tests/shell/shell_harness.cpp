// A stand-in for the application: the real shell with fixture pages and a tiny
// core, so the shell's own behaviour can be tested without the rest of the
// program. Commands:
//   echo {..}                  answers its arguments
//   echo_later {delayMs, ..}   answers its arguments from another thread, later
//   fail {text}                fails with the text
//   never_answer               drops its reply without answering
//   answer_twice               answers "first", then "second"
//   broadcast {event, payload} broadcasts from another thread, then answers null
//   set_overlay_state {state}  from another thread: shows ("idle": hides) the
//                              overlay and broadcasts "overlay-state"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "asset_table.h"
#include "platform/shell.h"

namespace murmurly::assets {
std::span<const EmbeddedFile> embedded_fixture_pages();
}

namespace {

using murmurly::Json;
using murmurly::fail;
using murmurly::platform::Shell;
using murmurly::platform::ShellConfig;

std::string web_data_dir() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  const std::string base = data_home && *data_home ? data_home : fmt::format("{}/.local/share", home ? home : "/tmp");
  return base + "/dev.murmurly.app/webkit";
}

class FakeCore {
 public:
  ~FakeCore() { finish(); }

  // Waits for the work still running; called before the shell goes away.
  void finish() {
    std::lock_guard lock(mutex_);
    for (auto& worker : workers_) worker.join();
    workers_.clear();
  }

  void attach(Shell* shell) { shell_ = shell; }

  bool invoke(std::string_view command, Json args, ShellConfig::Reply reply) {
    if (command == "echo") {
      reply(std::move(args));
    } else if (command == "echo_later") {
      later([args = std::move(args), reply = std::move(reply)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(args.value("delayMs", 200)));
        reply(args);
      });
    } else if (command == "fail") {
      reply(fail(args.value("text", std::string("failed"))));
    } else if (command == "never_answer") {
      // The reply goes out of scope unanswered.
    } else if (command == "answer_twice") {
      reply(Json("first"));
      reply(Json("second"));
    } else if (command == "broadcast") {
      later([this, args = std::move(args), reply = std::move(reply)] {
        shell_->broadcast(args.value("event", std::string("test-event")), args.value("payload", Json(nullptr)));
        reply(Json(nullptr));
      });
    } else if (command == "set_overlay_state") {
      // From a worker thread, as the core's command tasks do.
      later([this, state = args.value("state", std::string()), reply = std::move(reply)] {
        if (state == "idle") {
          shell_->hide("overlay");
        } else {
          shell_->show("overlay");
        }
        Json payload = Json::object();
        payload["state"] = state;
        shell_->broadcast("overlay-state", payload);
        reply(Json(nullptr));
      });
    } else {
      return false;
    }
    return true;
  }

 private:
  template <class F>
  void later(F work) {
    std::lock_guard lock(mutex_);
    workers_.emplace_back(std::move(work));
  }

  Shell* shell_ = nullptr;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

}  // namespace

int main() {
  static const murmurly::assets::AssetTable pages(murmurly::assets::embedded_fixture_pages());
  FakeCore core;
  ShellConfig config;
  config.find_asset = [](std::string_view path) { return pages.find(path); };
  config.on_invoke = [&core](std::string_view command, Json args, ShellConfig::Reply reply) {
    return core.invoke(command, std::move(args), std::move(reply));
  };
  config.unknown_command_text = [](std::string_view command) { return fmt::format("command {} not found", command); };
  config.web_data_dir = web_data_dir();

  auto shell = murmurly::platform::create_shell(std::move(config));
  if (!shell) {
    std::fprintf(stderr, "error while running the shell harness: %s\n", shell.error().c_str());
    return 1;
  }
  core.attach(shell->get());
  const auto ran = (*shell)->run();
  core.finish();
  if (!ran) {
    std::fprintf(stderr, "error while running the shell harness: %s\n", ran.error().c_str());
    return 1;
  }
  return 0;
}
