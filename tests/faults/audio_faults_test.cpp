// The sound server going away in the middle of a dictation. The test starts
// a private PulseAudio server of its own (the shared one of the test session
// must stay up for the other tests), records a tone from it through
// murmurly-ctl, kills the server, and stops the dictation: the session ends
// with what was recorded (transcribed by a generated model that says a known
// phrase), and the process keeps answering.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/wav.h"
#include "faults/ctl_session.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "test_model/test_model.h"

extern char** environ;

namespace murmurly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env_text(extra_env);
    for (char** entry = environ; *entry; ++entry) env_text.emplace_back(*entry);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  }
  ~Child() { stop(SIGKILL); }
  void stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class PrivateSoundServer {
 public:
  explicit PrivateSoundServer(const fs::path& dir)
      : runtime_(dir / "pulse"),
        server_({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                 "--disable-shm=yes", "-L",
                 "module-native-protocol-unix auth-anonymous=1 socket=" + (runtime_ / "native").string(), "-L",
                 "module-null-sink sink_name=fault_voice", "-L",
                 "module-remap-source source_name=fault_mic master=fault_voice.monitor"},
                environment(dir)) {
    for (int i = 0; i < 200 && server_.started(); ++i) {
      if (pactl({"set-default-source", "fault_mic"})) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  bool ready() const { return ready_; }
  std::string address() const { return "unix:" + (runtime_ / "native").string(); }
  void kill() { server_.stop(SIGKILL); }
  // True once a client plays into the server (paplay has connected).
  bool playing() const {
    auto listed = testing::run_process({"/usr/bin/pactl", "list", "short", "sink-inputs"}, {{"PULSE_SERVER", address()}});
    return listed.exit_code == 0 && !listed.out.empty();
  }
  bool pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), "/usr/bin/pactl");
    return testing::run_process(args, {{"PULSE_SERVER", address()}}).exit_code == 0;
  }

 private:
  std::vector<std::string> environment(const fs::path& dir) {
    fs::create_directories(runtime_);
    // Off the session bus: the test session's own server already holds the
    // bus name every PulseAudio server claims there.
    return {"PULSE_RUNTIME_PATH=" + runtime_.string(), "PULSE_STATE_PATH=" + (dir / "pulse-state").string(),
            "HOME=" + dir.string(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()};
  }
  fs::path runtime_;
  Child server_;
  bool ready_ = false;
};

// Ten seconds of a loud tone, played into the server's voice sink.
fs::path write_tone(const fs::path& dir) {
  std::vector<float> samples(16000 * 10);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.4f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
  auto wav = audio::samples_to_wav_bytes(samples);
  const fs::path file = dir / "tone.wav";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(wav->data()), static_cast<std::streamsize>(wav->size()));
  return file;
}

TEST(AudioFaults, SoundServerGoingAwayEndsTheSessionWithWhatWasRecorded) {
  if (!std::getenv("PULSE_SERVER"))
    GTEST_SKIP() << "needs the test session's sound tools (run under scripts/with-test-env.sh)";
  testing::TempDir home;
  PrivateSoundServer sound(home.path());
  ASSERT_TRUE(sound.ready()) << "the private PulseAudio server did not start";

  fs::create_directories(home / "dev.murmurly.app/models");
  tools::TestModelSpec model;
  model.phrase = " still here";
  ASSERT_TRUE(tools::write_test_model(home / "dev.murmurly.app/models/ggml-base.en.bin", model));

  Child tone({"paplay", "--device=fault_voice", write_tone(home.path()).string()}, {"PULSE_SERVER=" + sound.address()});
  ASSERT_TRUE(tone.started());
  // On a busy machine paplay can take seconds to connect; a recording made
  // before it plays holds only silence.
  for (int i = 0; i < 400 && !sound.playing(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(sound.playing()) << "the tone never started playing";
  testing::CtlSession ctl(MURMURLY_CTL_PATH, {home.path(), {{"PULSE_SERVER", sound.address()}}, std::nullopt, std::nullopt});
  // Nothing is typed into whatever window the test display has focused.
  ctl.send(R"(update_settings {"settings":{"engine":"local","localModel":"ggml-base.en","cloudLanguage":"auto","hotkeyMode":"ptt","hotkeyBinding":"Alt+Space","inputDevice":null,"autoInject":false,"playSounds":false,"launchAtLogin":false,"overlayPosition":"bottom"}})");
  ctl.send("start_capture");
  auto started = ctl.answer("start_capture", 60s);
  ASSERT_TRUE(started) << ctl.error_output();
  ASSERT_EQ((*started)["result"], nullptr) << started->dump();

  std::this_thread::sleep_for(2s);
  sound.kill();
  std::this_thread::sleep_for(500ms);

  ctl.send("stop_capture");
  ctl.send("get_settings");
  ctl.close_input();
  auto stopped = ctl.answer("stop_capture", 120s);
  ASSERT_TRUE(stopped) << ctl.error_output();
  EXPECT_EQ((*stopped)["result"], "still here") << stopped->dump();
  auto settings = ctl.answer("get_settings", 60s);
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->contains("result"));
  EXPECT_EQ(ctl.wait(), 0) << ctl.error_output();
}

TEST(AudioFaults, WithTheSoundServerGoneAStartFailsClearlyAndChangesNothing) {
  if (!std::getenv("PULSE_SERVER"))
    GTEST_SKIP() << "needs the test session's sound tools (run under scripts/with-test-env.sh)";
  testing::TempDir home;
  PrivateSoundServer sound(home.path());
  ASSERT_TRUE(sound.ready());
  sound.kill();
  testing::CtlSession ctl(MURMURLY_CTL_PATH, {home.path(), {{"PULSE_SERVER", sound.address()}}, std::nullopt, std::nullopt});
  ctl.send("start_capture");
  ctl.send("stop_capture");
  ctl.close_input();
  auto started = ctl.answer("start_capture", 60s);
  ASSERT_TRUE(started) << ctl.error_output();
  ASSERT_TRUE(started->contains("error")) << started->dump();
  EXPECT_FALSE((*started)["error"].get<std::string>().empty());
  auto stopped = ctl.answer("stop_capture", 60s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["error"], "no capture running");
  EXPECT_EQ(ctl.wait(), 0);
}

}  // namespace
}  // namespace murmurly
