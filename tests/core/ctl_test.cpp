// The command-line front end, run as a real process on a private
// configuration directory.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/json.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"

namespace murmurly {
namespace {

// Runs the command-line program as a child process and checks its exit code, standard output and
// standard error. The fixture gives each test its own temporary home directory, so what one run
// stores is there for later runs in the same test but not for other tests. Output is compared
// either as exact text or, through lines(), as one JSON document per line.
class Ctl : public ::testing::Test {
 protected:
  // Takes the arguments by value so that the program's path can go in front of them. Both
  // variables name the temporary directory, so a lookup through either one stays out of the real
  // user's configuration.
  testing::ProcessResult ctl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), MURMURLY_CTL_PATH);
    return testing::run_process(args, {{"XDG_CONFIG_HOME", home.path().string()}, {"HOME", home.path().string()}},
                                input);
  }
  static std::vector<Json> lines(const std::string& out) {
    std::vector<Json> result;
    std::istringstream in(out);
    // Every line must be a JSON document by itself, because the parse result is dereferenced at
    // once. Callers assert the exit code first, so a failed run stops there with its error text.
    for (std::string line; std::getline(in, line);) result.push_back(*json::parse(line));
    return result;
  }
  testing::TempDir home;
};

TEST_F(Ctl, CallPrintsTheResultAndCreatesTheDatabase) {
  auto r = ctl({"call", "get_settings"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The result is the last line, since events may be printed ahead of it.
  EXPECT_EQ(lines(r.out).back()["hotkeyBinding"], "Alt+Space");
  EXPECT_TRUE(std::filesystem::exists(home / "dev.murmurly.app/murmurly.sqlite"));
}

TEST_F(Ctl, FailuresGoToStandardErrorWithExitCodeOne) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"call", "no_such_command"}, "command no_such_command not found\n"},
      {{"call", "Get_Settings"}, "command Get_Settings not found\n"},
      {{"call", "update_settings", "{}"},
       "invalid args `settings` for command `update_settings`: command update_settings missing required key settings\n"},
      {{"call", "set_overlay_visible", "{\"visible\":\"yes\"}"},
       "invalid args `visible` for command `set_overlay_visible`: invalid type: string \"yes\", expected a boolean\n"},
  };
  for (const auto& c : cases) {
    auto r = ctl(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Ctl, EventsArePrintedBeforeTheResult) {
  auto r = ctl({"call", "set_overlay_state", R"({"state":"foo"})"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"event\":\"overlay-state\",\"payload\":{\"state\":\"foo\"}}\nnull\n");
}

TEST_F(Ctl, RunExecutesLinesInOrderInOneProcess) {
  std::string settings = R"({"engine":"cloud","localModel":"ggml-tiny.en","cloudLanguage":"auto","hotkeyMode":"ptt","hotkeyBinding":"Alt+Space","inputDevice":null,"autoInject":true,"playSounds":false,"launchAtLogin":false,"overlayPosition":"bottom"})";
  // The comment, the blank line and the sleep print nothing. The other five commands give six
  // lines, because set_overlay_state prints its event and then its result.
  auto r = ctl({"run"}, "# comment\n\nupdate_settings {\"settings\":" + settings + "}\nsleep 0.01\nget_settings\nbogus\nget_settings {oops\n&set_overlay_state {\"state\":\"idle\"}\n");
  // Two of the commands fail, yet the exit code is 0: in this mode a failure is an output line
  // with an "error" member.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 6u) << r.out;
  EXPECT_EQ(out[0]["command"], "update_settings");
  EXPECT_EQ(out[1]["result"]["engine"], "cloud");
  EXPECT_EQ(out[2]["error"], "command bogus not found");
  EXPECT_EQ(out[3]["command"], "get_settings");
  EXPECT_TRUE(out[3].contains("error"));
  EXPECT_EQ(out[4]["event"], "overlay-state");
  EXPECT_EQ(out[5]["command"], "set_overlay_state");
  EXPECT_EQ(out[5]["result"], nullptr);
}

// The entry the session reads at login, where the desktops look for it, for
// the desktop program beside this one.
TEST_F(Ctl, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
  const std::string on = R"({"settings":{"engine":"local","localModel":"ggml-base.en","cloudLanguage":"auto",)"
                         R"("hotkeyMode":"ptt","hotkeyBinding":"Alt+Space","inputDevice":null,"autoInject":true,)"
                         R"("playSounds":false,"launchAtLogin":true,"overlayPosition":"bottom"}})";
  auto r = ctl({"call", "update_settings", on});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto entry = home / "autostart/dev.murmurly.app.desktop";
  std::ifstream in(entry);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto program = std::filesystem::path(MURMURLY_CTL_PATH).parent_path() / "murmurly";
  // The leading newline ties the match to the start of a line.
  EXPECT_NE(text.find("\nExec=\"" + program.string() + "\" --hidden\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;

  std::string off = on;
  // 20 is the length of "launchAtLogin":true with its quotes: 15 + 1 + 4.
  off.replace(off.find("\"launchAtLogin\":true"), 20, "\"launchAtLogin\":false");
  r = ctl({"call", "update_settings", off});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace murmurly
