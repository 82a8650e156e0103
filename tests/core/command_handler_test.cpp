// The command bridge's contract: exact names, arguments decoded before the
// operation runs, one answer per call, and no command starving another.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>

#include "app/command_table.h"
#include "app/startup.h"
#include "fixtures/temp_dir.h"

namespace murmurly {
namespace {

using namespace std::chrono_literals;

// Members are built in this order and destroyed in reverse: app is made from parts of core and the
// path of dir, so it comes last, and the directory outlives the database opened in it.
struct Harness {
  testing::TempDir dir;
  CoreState core;
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {}};

  Harness() { EXPECT_TRUE(core.db.init(dir.path())); }

  // Calls and waits for the single answer.
  static Result<Json> call(CommandHandler& handler, std::string_view name, Json args) {
    // Shared between this frame and the callback, so the promise lives as long as either needs it.
    // It takes one value only: a second answer would make set_value throw.
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto future = answer->get_future();
    if (!handler.dispatch(name, std::move(args), [answer](Result<Json> r) { answer->set_value(std::move(r)); }))
      return fail("declined");
    // Waits without a time limit, so a command that is accepted but never answered hangs the test
    // here.
    return future.get();
  }
};

// Near misses differ from a real name by case, a trailing space or a missing last letter. Each
// must be declined by the return value alone, without the callback being called.
TEST(CommandHandler, MatchesNamesExactly) {
  Harness h;
  CommandHandler handler(h.app, h.core.workers, command_table());
  for (const char* name : {"GET_SETTINGS", "Get_settings", "get_settings ", "", "get_setting", "nope"}) {
    bool called = false;
    EXPECT_FALSE(handler.dispatch(name, Json::object(), [&](Result<Json>) { called = true; })) << name;
    EXPECT_FALSE(called) << name;
  }
  EXPECT_EQ(CommandHandler::unknown_command_text("nope"), "command nope not found");
  // The same handler answers the exact name, so the refusals above do not come from an empty
  // table.
  EXPECT_TRUE(Harness::call(handler, "get_settings", Json::object()));
}

TEST(CommandHandler, ArgumentErrorsNameKeyAndCommandAndRunNothing) {
  Harness h;
  // Declared before the handler, as the command's lambda holds a reference to it and must not
  // outlive it.
  std::atomic<int> runs = 0;
  std::vector<CommandSpec> table = {
      make_command("take_text", [&](AppHandle&, std::string, bool) -> Status { ++runs; return {}; },
                   arg<std::string>("binding"), arg<bool>("flag")),
  };
  CommandHandler handler(h.app, h.core.workers, table);
  struct Case {
    const char* args;
    const char* error;
  };
  // Arguments are reported in the order they are declared: with both missing, the error names
  // binding, not flag. A null for a required string counts as a wrong type, not as a missing key.
  const Case cases[] = {
      {R"({})", "invalid args `binding` for command `take_text`: command take_text missing required key binding"},
      {R"({"binding":5,"flag":true})",
       "invalid args `binding` for command `take_text`: invalid type: integer `5`, expected a string"},
      {R"({"binding":null,"flag":true})",
       "invalid args `binding` for command `take_text`: invalid type: null, expected a string"},
      {R"({"binding":"x","flag":"yes"})",
       "invalid args `flag` for command `take_text`: invalid type: string \"yes\", expected a boolean"},
      {R"({"binding":"x"})", "invalid args `flag` for command `take_text`: command take_text missing required key flag"},
  };
  for (const auto& c : cases) {
    auto result = Harness::call(handler, "take_text", *json::parse(c.args));
    ASSERT_FALSE(result) << c.args;
    EXPECT_EQ(result.error(), c.error);
  }
  // Each call above has waited for its answer, and none of them may have reached the operation.
  EXPECT_EQ(runs, 0);
  // Key order does not matter, an unknown key is ignored, and false is a value like any other, not
  // an absent flag.
  EXPECT_TRUE(Harness::call(handler, "take_text", *json::parse(R"({"flag":false,"binding":"x","extra":[1]})")));
  EXPECT_EQ(runs, 1);
}

TEST(CommandHandler, AbsentAndNullOptionalArgumentsAreTheSame) {
  Harness h;
  std::vector<CommandSpec> table = {
      make_command("echo_limit",
                   [](AppHandle&, std::optional<std::int64_t> limit) -> Result<Json> {
                     // The text "none" cannot be mistaken for a number, so the answer shows
                     // whether the operation received a value.
                     return limit ? Json(*limit) : Json("none");
                   },
                   arg<std::optional<std::int64_t>>("limit")),
  };
  CommandHandler handler(h.app, h.core.workers, table);
  EXPECT_EQ(*Harness::call(handler, "echo_limit", Json::object()), Json("none"));
  EXPECT_EQ(*Harness::call(handler, "echo_limit", *json::parse(R"({"limit":null})")), Json("none"));
  EXPECT_EQ(*Harness::call(handler, "echo_limit", *json::parse(R"({"limit":7})")), Json(7));
  // Optional covers absence only: a value that is present must still fit, and 1.5 is refused
  // instead of being cut to 1.
  auto wrong = Harness::call(handler, "echo_limit", *json::parse(R"({"limit":1.5})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "invalid args `limit` for command `echo_limit`: invalid type: floating point `1.5`, expected i64");
}

// Parks eight calls inside their operation at once, then asks for a ninth, ordinary answer while
// they are all still held.
TEST(CommandHandler, WaitingCommandsDoNotStarveOthers) {
  Harness h;
  std::latch release(1);
  std::atomic<int> waiting = 0;
  auto table = command_table();
  table.push_back(make_command("wait_forever", [&](AppHandle&) -> Status {
    ++waiting;
    release.wait();
    return {};
  }));
  CommandHandler handler(h.app, h.core.workers, table);
  std::vector<std::future<Result<Json>>> slow;
  // Harness::call blocks, so each call needs its own thread. Without the async policy a call might
  // be deferred until get(), and the count of waiting operations would never reach eight.
  for (int i = 0; i < 8; ++i) slow.push_back(std::async(std::launch::async, [&] {
    return Harness::call(handler, "wait_forever", Json::object());
  }));
  while (waiting < 8) std::this_thread::yield();

  // With eight calls parked, settings still answer (a starved pool would hang here).
  auto settings = std::async(std::launch::async, [&] { return Harness::call(handler, "get_settings", Json::object()); });
  // The call runs on its own thread so that the wait for it can be limited to ten seconds.
  ASSERT_EQ(settings.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(settings.get());

  // Has to come before the get() calls, since no parked operation returns until the latch opens.
  release.count_down();
  for (auto& f : slow) EXPECT_TRUE(f.get());
}

TEST(CommandHandler, ConcurrentCallsAreEachAnsweredOnce) {
  Harness h;
  CommandHandler handler(h.app, h.core.workers, command_table());
  constexpr int kCalls = 200;
  std::atomic<int> answers = 0;
  std::latch all(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    // Odd turns read settings and even ones set the overlay state, 100 of each, with no wait for
    // an answer between them.
    ASSERT_TRUE(handler.dispatch(i % 2 ? "get_settings" : "set_overlay_state",
                                 i % 2 ? Json::object() : Json{{"state", "idle"}}, [&](Result<Json> r) {
                                   EXPECT_TRUE(r);
                                   ++answers;
                                   // Counted down last, so when the wait below ends, all 200
                                   // increments of answers have been made.
                                   all.count_down();
                                 }));
  }
  all.wait();
  EXPECT_EQ(answers, kCalls);
}

}  // namespace
}  // namespace murmurly
