// Messages from the pages, exactly as the shell's bridge receives them: JSON
// text parsed by the bridge protocol, then every command dispatched through
// the real CommandHandler and command table, on a private configuration
// directory with an initialised database. Checked: each call is answered
// exactly once (no hang, no second answer), and the answer script the shell
// would run in the page is well-formed UTF-8 without raw line separators.
//
// No command is excluded. None blocks here: the target has no platform
// services (no sound server, keyring, display or shortcut service), so the
// recording and device commands fail at once with their "not available"
// texts, and both service addresses (HOLLOWPEAK_API_BASE,
// MURMURLY_MODEL_BASE) point at a local port that refuses connections, so
// key checks and downloads fail at the first connection attempt.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "app/command_table.h"
#include "app/startup.h"
#include "common/text.h"
#include "fuzz_check.h"
#include "platform/linux/shell/page/bridge_protocol.h"
#include "store/sqlite.h"

namespace {

using namespace murmurly;
using platform::gtk::BridgeRequest;

// How long a command may take before it counts as hung; the slowest command
// here is a refused connection.
constexpr auto kAnswerDeadline = std::chrono::seconds(30);

// A bound socket that never listens: connecting to its port is refused.
std::string refusing_base_url() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_REQUIRE(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_REQUIRE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  socklen_t length = sizeof address;
  FUZZ_REQUIRE(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));  // fd stays open for the run
}

std::filesystem::path private_config_dir() {
  // tmpfs when there is one: SQLite's syncs cost nothing there.
  std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string pattern = (base / "murmurly-fuzz-XXXXXX").string();
  FUZZ_REQUIRE(::mkdtemp(pattern.data()) != nullptr);
  return pattern;
}

struct Core {
  Core() : dir(private_config_dir()), app{state.db, state.transcribe, state.events, state.blocking, dir, {}},
           handler(app, state.workers, command_table()) {
    FUZZ_REQUIRE(state.db.init(dir).has_value());
    events = state.events.subscribe([](const std::string& name, const Json& payload) {
      FUZZ_REQUIRE(text::is_valid_utf8(name) && text::is_valid_utf8(json::dump(payload)));
    });
  }
  ~Core() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Rows written by one input would make later inputs slower and their
  // outcome depend on history; start each from empty tables.
  void forget_writes() {
    auto pool = state.db.pool();
    FUZZ_REQUIRE(pool.has_value());
    auto conn = (*pool)->acquire();
    FUZZ_REQUIRE(conn.has_value());
    FUZZ_REQUIRE((*conn)->execute("DELETE FROM settings; DELETE FROM dictionary; DELETE FROM history").has_value());
  }

  std::filesystem::path dir;
  CoreState state;
  AppHandle app;
  CommandHandler handler;
  EventBus::Subscription events;
};

struct Answer {
  std::atomic<int> calls = 0;
  std::promise<Result<Json>> result;
};

void require_page_safe(const std::string& script) {
  FUZZ_REQUIRE(text::is_valid_utf8(script));
  FUZZ_REQUIRE(script.find("\xE2\x80\xA8") == std::string::npos && script.find("\xE2\x80\xA9") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string refused = refusing_base_url();
  ::setenv("HOLLOWPEAK_API_BASE", refused.c_str(), 1);
  ::setenv("MURMURLY_MODEL_BASE", refused.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static Core core;
  // The previous call's answer must not have been followed by another.
  static std::shared_ptr<Answer> previous;
  if (previous) FUZZ_REQUIRE(previous->calls == 1);
  previous.reset();

  auto request = platform::gtk::parse_bridge_message(fuzz::as_text(data, size));
  if (!request) {
    FUZZ_REQUIRE(request.error().text.starts_with("malformed bridge message: "));
    if (request.error().id) require_page_safe(platform::gtk::resolve_script(*request.error().id, false, request.error().text));
    return 0;
  }
  if (request->kind != BridgeRequest::Kind::command) return 0;  // window operations never reach the core

  auto answer = std::make_shared<Answer>();
  auto future = answer->result.get_future();
  bool started = core.handler.dispatch(request->name, request->args, [answer](Result<Json> result) {
    if (answer->calls++ == 0) answer->result.set_value(std::move(result));
  });
  Result<Json> result = fail(CommandHandler::unknown_command_text(request->name));
  if (started) {
    FUZZ_REQUIRE(future.wait_for(kAnswerDeadline) == std::future_status::ready);
    result = future.get();
    previous = answer;
  }
  if (!result) FUZZ_REQUIRE(!result.error().empty());
  require_page_safe(platform::gtk::resolve_script(request->id, result.has_value(),
                                                  result ? *result : Json(result.error())));
  if (request->name == "update_settings" || request->name == "upsert_entry") core.forget_writes();
  return 0;
}
