#include "desk.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fixtures/subprocess.h"
#include "x11_probe.h"

namespace murmurly::testing {

Status xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/env", "xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_process(argv, {});
  if (result.exit_code != 0) return fail("xdotool failed: " + result.err);
  return {};
}

Status speak(const std::string& text) {
  const std::string script = std::string(MURMURLY_SOURCE_DIR) + "/scripts/play-speech.sh";
  auto result = run_process({"/usr/bin/env", "bash", script, text}, {});
  if (result.exit_code != 0) return fail("play-speech.sh failed: " + result.err);
  return {};
}

Result<std::unique_ptr<TypingWindow>> TypingWindow::open(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);  // its appearing is the sign of focus
  pid_t pid = fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    // The plain input method: what arrives is what was typed, no composing.
    setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
    execl(MURMURLY_TYPING_TARGET, MURMURLY_TYPING_TARGET, file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::unique_ptr<TypingWindow> window(new TypingWindow(pid, file));
  // The file appears once the window has the keyboard focus. Another window
  // of the desktop (the application's main window) may keep a new one from
  // taking it, so the window manager is asked to give it, as a taskbar would.
  bool exited = false;
  const bool focused = X11Probe::eventually(
      [&] {
        exited = waitpid(pid, nullptr, WNOHANG) == pid;
        if (exited || std::filesystem::exists(file)) return true;
        (void)xdotool({"search", "--name", "^" + window->title_ + "$", "windowactivate"});
        return false;
      },
      std::chrono::seconds(60));
  if (exited) {
    window->pid_ = -1;
    return fail("the typing target exited at start");
  }
  if (!focused) return fail("the typing target never got the keyboard focus");
  return window;
}

TypingWindow::~TypingWindow() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

std::string TypingWindow::text() const {
  std::ifstream in(file_, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool TypingWindow::shows(const std::string& expected, std::chrono::milliseconds patience) const {
  return X11Probe::eventually([&] { return text() == expected; }, patience);
}

}  // namespace murmurly::testing
