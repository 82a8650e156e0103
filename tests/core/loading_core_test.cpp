// The desktop program's stand-in for its core while the core module loads:
// calls made meanwhile reach the core once, in order, or fail with the reason
// it could not load.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/desktop_core_loader.h"

namespace murmurly {
namespace {

// Checks how LoadingCore treats calls made before, after and without a loaded core. A recording
// core notes which commands reach it and which shell it is attached to, while the fixture collects
// every reply as text, so the tests can compare what was passed on with what was answered. Replies
// are given within the call itself, so no waiting is needed.
struct Answer {
  std::string command;
  std::string text;  // the result's JSON or the error text
};

class RecordingCore final : public DesktopCore {
 public:
  // Both references belong to the fixture, which can read them after ownership of the core has
  // passed to the loader.
  explicit RecordingCore(std::vector<std::string>& dispatched, platform::Shell*& attached)
      : dispatched_(dispatched), attached_(attached) {}

  bool dispatch(std::string_view command, Json, platform::ShellConfig::Reply reply) override {
    // An unknown command returns false without using the reply, which leaves the answer to the
    // caller.
    if (command != "get_settings" && command != "get_history") return false;
    dispatched_.emplace_back(command);
    reply(Json(std::string(command) + " done"));
    return true;
  }
  std::string unknown_command_text(std::string_view command) const override {
    return "no command " + std::string(command);
  }
  void attach(platform::Shell* shell) override { attached_ = shell; }
  void set_up_windows() override {}

 private:
  std::vector<std::string>& dispatched_;
  platform::Shell*& attached_;
};

// Does nothing, as the tests need only a shell whose address can be compared.
class QuietShell final : public platform::Shell {
 public:
  Status run() override { return {}; }
  void broadcast(const std::string&, const Json&) override {}
  void quit() override {}
  void show_dictation_state(std::string_view) override {}
  bool exists(std::string_view) override { return false; }
  void show(std::string_view) override {}
  void hide(std::string_view) override {}
};

class LoadingCoreTest : public ::testing::Test {
 protected:
  bool call(std::string command) {
    return loading.dispatch(command, Json::object(), [this, command](Result<Json> result) {
      answers.push_back({command, result ? json::dump(*result) : result.error()});
    });
  }
  std::unique_ptr<DesktopCore> core() { return std::make_unique<RecordingCore>(dispatched, attached); }

  LoadingCore loading;
  QuietShell shell;
  std::vector<std::string> dispatched;
  platform::Shell* attached = nullptr;
  std::vector<Answer> answers;
};

TEST_F(LoadingCoreTest, CallsWaitAndReachTheCoreInOrderOnceLoaded) {
  EXPECT_TRUE(call("get_settings"));
  // Accepted although the spelling is wrong, because only the core can tell which commands exist.
  // The refusal comes later, as an error reply.
  EXPECT_TRUE(call("get_Settings"));
  EXPECT_TRUE(call("get_history"));
  EXPECT_TRUE(answers.empty());

  loading.loaded(core(), shell);
  EXPECT_EQ(attached, &shell);
  EXPECT_EQ(dispatched, (std::vector<std::string>{"get_settings", "get_history"}));
  // Three answers for two dispatched commands: the unknown one is answered in its place in the
  // order.
  ASSERT_EQ(answers.size(), 3u);
  // The inner quotes are there because a result is recorded as JSON.
  EXPECT_EQ(answers[0].text, "\"get_settings done\"");
  EXPECT_EQ(answers[1].text, "no command get_Settings");
  EXPECT_EQ(answers[2].text, "\"get_history done\"");

  // Once loaded, the core answers for itself, unknown commands included.
  EXPECT_TRUE(call("get_history"));
  // With the core present, an unknown command is refused at once instead of being accepted.
  EXPECT_FALSE(call("nope"));
  EXPECT_EQ(loading.unknown_command_text("nope"), "no command nope");
  EXPECT_EQ(loading.load_error(), std::nullopt);

  loading.detach();
  EXPECT_EQ(attached, nullptr);
}

TEST_F(LoadingCoreTest, WhenTheCoreCannotLoadEveryCallFailsWithTheReason) {
  EXPECT_TRUE(call("get_settings"));
  loading.loaded(fail("cannot load the application's core: gone"), shell);
  // A call made after the failure is still accepted and gets the same reason as the one that was
  // waiting.
  EXPECT_TRUE(call("get_history"));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].text, "cannot load the application's core: gone");
  EXPECT_EQ(answers[1].text, "cannot load the application's core: gone");
  EXPECT_EQ(loading.load_error(), "cannot load the application's core: gone");
  loading.detach();  // nothing to detach
}

}  // namespace
}  // namespace murmurly
