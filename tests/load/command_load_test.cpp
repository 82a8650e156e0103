// A burst of 1 000 commands issued at once through the CommandHandler, from
// several threads, as the shell forwards the pages' calls: every call is
// answered exactly once, nothing deadlocks (the pool of four database
// connections is saturated throughout), the writes among them all land, and
// a second and third burst do not grow the process's memory.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "runtime/command_handler.h"
#include "app/command_table.h"
#include "app/startup.h"
#include "load/scratch_dir.h"
#include "store/dictionary_store.h"

namespace murmurly {
namespace {

using namespace std::chrono_literals;

constexpr int kCommands = 1000;
constexpr int kCallers = 8;

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

struct Call {
  std::string name;
  Json args;
};

// A mix of reads, writes and page-only commands, each of which succeeds on a
// fresh configuration without platform services.
Call call_number(int i, int burst) {
  const std::string id = "load-" + std::to_string(burst) + "-" + std::to_string(i);
  switch (i % 10) {
    case 0: return {"get_settings", Json::object()};
    case 1: return {"list_entries", Json::object()};
    case 2:
      return {"upsert_entry", Json{{"entry", Json{{"id", id}, {"spoken", "spoken " + id}, {"replacement", id},
                                                  {"caseSensitive", false}, {"enabled", true}, {"updatedAt", ""}}}}};
    case 3: return {"summary", Json::object()};
    case 4: return {"list_history", Json{{"limit", 50}}};
    case 5: return {"set_overlay_state", Json{{"state", "idle"}}};
    case 6: return {"get_binding", Json::object()};
    case 7: return {"list_models", Json::object()};
    case 8: return {"delete_entry", Json{{"id", "never-stored-" + id}}};
    default: return {"open_login", Json::object()};
  }
}

class Burst {
 public:
  explicit Burst(CommandHandler& handler) : handler_(handler), answers_(kCommands) {}

  // Issues every call from kCallers threads released together; returns once
  // all are answered or `deadline` has passed.
  bool run(int burst, std::chrono::seconds deadline) {
    std::barrier start(kCallers);
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = t; i < kCommands; i += kCallers) {
          Call call = call_number(i, burst);
          bool started = handler_.dispatch(call.name, call.args, [this, i](Result<Json> result) {
            std::lock_guard lock(mutex_);
            auto& answer = answers_[static_cast<std::size_t>(i)];
            if (++answer.count == 1) answer.error = result ? std::nullopt : std::optional(result.error());
            ++answered_;
            done_.notify_all();
          });
          EXPECT_TRUE(started) << call.name;
        }
      });
    }
    for (auto& caller : callers) caller.join();
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, deadline, [&] { return answered_ >= kCommands; });
  }

  // Calls answered other than exactly once, or with an error.
  std::vector<std::string> problems() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (int i = 0; i < kCommands; ++i) {
      const auto& answer = answers_[static_cast<std::size_t>(i)];
      if (answer.count != 1)
        found.push_back(call_number(i, 0).name + " answered " + std::to_string(answer.count) + " times");
      else if (answer.error)
        found.push_back(call_number(i, 0).name + ": " + *answer.error);
    }
    return found;
  }

 private:
  struct Answer {
    int count = 0;
    std::optional<std::string> error;
  };
  CommandHandler& handler_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<Answer> answers_;
  int answered_ = 0;
};

TEST(CommandLoad, ThousandConcurrentCommandsAreEachAnsweredOnceWithoutGrowingMemory) {
  testing::ScratchDir dir;
  CoreState core;
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {}};
  ASSERT_TRUE(core.db.init(dir.path()));
  CommandHandler handler(app, core.workers, command_table());

  std::size_t resident_after_first = 0;
  for (int burst = 0; burst < 3; ++burst) {
    SCOPED_TRACE("burst " + std::to_string(burst));
    Burst calls(handler);
    // Generous: the point is that it ends at all, on a busy machine.
    ASSERT_TRUE(calls.run(burst, 300s)) << "calls left unanswered: a deadlock or a lost answer";
    std::this_thread::sleep_for(200ms);  // room for a stray second answer to show
    EXPECT_EQ(calls.problems(), std::vector<std::string>{});
    if (burst == 0) resident_after_first = resident_bytes();
  }

  auto entries = list_entries(**core.db.pool());
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 3u * kCommands / 10);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizer runtimes keep freed memory in quarantine on purpose; their own
  // leak checks stand in for this one there.
#else
  const std::size_t growth = resident_bytes() > resident_after_first ? resident_bytes() - resident_after_first : 0;
  RecordProperty("resident_growth_kib", std::to_string(growth >> 10));
  EXPECT_LT(growth, std::size_t{64} << 20) << "resident memory grew by " << (growth >> 20) << " MiB over two bursts";
#endif
}

}  // namespace
}  // namespace murmurly
