// `murmurly-ctl transcribe` as a user runs it: a generated model that says
// "test model" for every 30 seconds of sound, recordings made by sox, and the
// command's exit code, standard output, standard error and the files it
// leaves behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "faults/ctl_session.h"
#include "fixtures/file_contents.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "test_model/test_model.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::read_file;
using testing::run_process;

// The model and the recordings are made once and shared by the tests of this suite, so a test must
// leave them as they are. What a test writes goes to its own folder from output_dir().
class CtlTranscribe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testing::TempDir();
    // environment() hands this same config folder to the command, which is how `--model
    // ggml-tiny.en` finds the file written here: the name is the file's without its ".bin".
    const fs::path models = dir->path() / "config/dev.murmurly.app/models";
    fs::create_directories(models);
    tools::TestModelSpec spec;
    // The phrase begins with a space, but the tests expect "test model" without it.
    spec.phrase = " test model";
    auto written = tools::write_test_model(models / "ggml-tiny.en.bin", spec);
    ASSERT_TRUE(written) << written.error();
    sound(2, "short.wav");
    sound(2, "other.flac");
    // This is the input that must fail among good ones.
    std::ofstream(dir->path() / "notes.txt") << "not a recording\n";
  }
  static void TearDownTestSuite() { delete dir; }

  // `seconds` of a tone, in whatever format the name's extension says.
  static fs::path sound(int seconds, const std::string& name) {
    const fs::path path = dir->path() / name;
    // A recording is known by its name alone: when the file exists, `seconds` is ignored. One name
    // must therefore go with one length throughout the suite.
    if (!fs::exists(path)) {
      auto made = run_process({"/usr/bin/sox", "-q", "-n", "-r", "16000", "-c", "1", path.string(), "synth",
                               std::to_string(seconds), "sine", "440", "vol", "0.3"},
                              {});
      // An ASSERT would need a function that returns nothing, so a failed sox is only recorded
      // here and the path is returned all the same.
      EXPECT_EQ(made.exit_code, 0) << made.err;
    }
    return path;
  }

  // Both home variables lead into the temporary folder, which keeps the user's own settings and
  // models out of the tests. The API base names this machine, not a remote host.
  static std::map<std::string, std::string> environment() {
    const std::string config = (dir->path() / "config").string();
    return {{"XDG_CONFIG_HOME", config}, {"HOME", config}, {"HOLLOWPEAK_API_BASE", "http://127.0.0.1:9"}};
  }

  // The test's arguments follow the fixed ones: {"--format", "srt", file} runs as `transcribe
  // --model ggml-tiny.en --language en --format srt file`. `input` becomes the command's standard
  // input.
  ProcessResult transcribe(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {MURMURLY_CTL_PATH, "transcribe", "--model", "ggml-tiny.en", "--language", "en"});
    return run_process(args, environment(), input);
  }

  // The folder bears the running test's name, so what one test leaves does not disturb another's
  // checks. Calling it again in the same test gives the same folder, since create_directories
  // accepts one that exists.
  fs::path output_dir() {
    const fs::path out = dir->path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(out);
    return out;
  }

  // It is static because googletest makes a new fixture object for each test, while the folder has
  // to last for the whole suite.
  static testing::TempDir* dir;
};

testing::TempDir* CtlTranscribe::dir = nullptr;

TEST_F(CtlTranscribe, WritesOnlyTheResultToStandardOutputAndProgressToStandardError) {
  const auto result = transcribe({sound(2, "short.wav").string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "test model\n");
  // Not a terminal: whole lines, one per tenth, ending at 100 %.
  EXPECT_NE(result.err.find(sound(2, "short.wav").string() + ": 100%\n"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find('\r'), std::string::npos);
}

// What a run wrote, with standard error on a pseudo terminal: the bytes as
// the program wrote them (the terminal left raw, so no newline is rewritten).
struct TerminalRun {
  // This stays -1 when the terminal or the pipe could not be made, and is -1 also for a child
  // ended by a signal.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The child gets a pipe as standard output and a pseudo terminal as standard error. The parent
// collects both until each has ended, and only then waits for the exit code.
TerminalRun run_with_error_on_terminal(const std::vector<std::string>& argv,
                                       const std::map<std::string, std::string>& env) {
  TerminalRun run;
  int terminal = -1, terminal_side = -1, out[2];
  // cfmakeraw only changes flags of the structure it is given, so that starts zeroed. With output
  // processing left on, "100%\n" would arrive as "100%\r\n".
  termios raw{};
  ::cfmakeraw(&raw);
  // On failure the caller sees exit code -1, which its check for 0 reports.
  if (::openpty(&terminal, &terminal_side, nullptr, &raw, nullptr) != 0 || ::pipe(out) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(terminal_side, 2);
    ::close(out[0]);
    ::close(out[1]);
    ::close(terminal);
    ::close(terminal_side);
    // These are added to the environment inherited from the test, replacing variables of the same
    // name.
    for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
    // execv wants an array of non-const pointers closed by a null pointer. It does not write to
    // the strings, so casting const away does no harm.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(terminal_side);
  // Both are read as they come: a full pipe or terminal would stop the child.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {terminal, POLLIN, 0}};
  // Entry i of `into` receives what is read from entry i of `fds`.
  std::string* into[2] = {&run.out, &run.err};
  // Counts the sources not yet ended. Reaching zero depends on the parent having closed its own
  // copies of the child's ends above: while it held them, neither source would ever report its
  // end.
  int open_fds = 2;
  while (open_fds > 0 && ::poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      // poll skips a negative descriptor and reports nothing for it. Other events than POLLIN,
      // such as a hang-up, are let through on purpose, because the read below is what finds the
      // end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      // At most one buffer is taken per turn. Whatever is left makes the next poll return at once.
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      // The terminal answers EIO once no process holds its other side.
      ::close(fds[i].fd);
      // Marks the source as finished for poll and for the check above. Otherwise the closed number
      // would be reported again and `open_fds` lowered twice for one source.
      fds[i].fd = -1;
      --open_fds;
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit code of 127 means that execv failed in the child.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The percentages of progress lines "NAME: N%", in the order written.
std::vector<int> percentages(const std::vector<std::string>& lines, const std::string& name) {
  std::vector<int> found;
  for (const auto& line : lines) {
    int percent = -1;
    char sign = 0;
    // For "a.wav: 40%" the scan starts behind "a.wav: " and must yield both 40 and the sign.
    // Reading the sign as a character makes a missing one show, and the last condition turns away
    // text after it, as in "40% done". The prefix is tested first, so the offset stays inside the
    // line.
    const bool parsed = line.starts_with(name + ": ") &&
                        std::sscanf(line.c_str() + name.size() + 2, "%d%c", &percent, &sign) == 2 && sign == '%' &&
                        line.ends_with("%");
    EXPECT_TRUE(parsed) << "not a progress line: \"" << line << "\"";
    // A bad line still adds an entry, so the result has one number for each line.
    found.push_back(parsed ? percent : -1);
  }
  return found;
}

// A separator at the very end adds no empty part: "a\nb\n" gives "a" and "b". The progress checks
// rely on this, as an empty line would count as a malformed one.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
  return parts;
}

// Two minutes of sound are four of the model's 30-second windows: the
// progress moves in several steps.
TEST_F(CtlTranscribe, ProgressRewritesOneLineOnATerminalAndWritesATenthPerLineOtherwise) {
  const std::string file = sound(120, "two_minutes.wav").string();
  // The same arguments serve both runs, so that their standard output can be compared below.
  const std::vector<std::string> argv = {MURMURLY_CTL_PATH, "transcribe", "--model", "ggml-tiny.en",
                                         "--language", "en", file};

  const auto piped = run_process(argv, environment());
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_TRUE(piped.out.starts_with("test model")) << piped.out;
  EXPECT_EQ(piped.out.find('%'), std::string::npos) << piped.out;
  ASSERT_TRUE(piped.err.ends_with("\n")) << piped.err;
  EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
  const auto tenths = percentages(split(piped.err, '\n'), file);
  // Three lines at least show that progress moved on the way and did not just jump from 0 to 100.
  ASSERT_GE(tenths.size(), 3u) << piped.err;
  for (std::size_t i = 0; i < tenths.size(); ++i) {
    // Multiples of ten that strictly rise also rule out a tenth written twice.
    EXPECT_EQ(tenths[i] % 10, 0) << piped.err;
    if (i > 0) {
      EXPECT_GT(tenths[i], tenths[i - 1]) << "one line per tenth, in order:\n" << piped.err;
    }
  }
  EXPECT_EQ(tenths.back(), 100);

  const auto on_terminal = run_with_error_on_terminal(argv, environment());
  ASSERT_EQ(on_terminal.exit_code, 0) << on_terminal.err;
  EXPECT_EQ(on_terminal.out, piped.out) << "only the result goes to standard output";
  // "\rNAME: 0%\rNAME: 10%...\rNAME: 100%\n": one line, rewritten in place.
  ASSERT_TRUE(on_terminal.err.starts_with("\r")) << on_terminal.err;
  ASSERT_TRUE(on_terminal.err.ends_with(": 100%\n")) << on_terminal.err;
  // The first newline being the last character means there is no other.
  EXPECT_EQ(on_terminal.err.find('\n'), on_terminal.err.size() - 1) << "a new line before the end";
  // Takes off the leading "\r" and the final "\n": "\rNAME: 0%\rNAME: 100%\n" becomes "NAME:
  // 0%\rNAME: 100%". Left in place, the first would produce an empty part and the second would
  // spoil the last line.
  const auto shown = percentages(split(on_terminal.err.substr(1, on_terminal.err.size() - 2), '\r'), file);
  ASSERT_GE(shown.size(), 3u) << on_terminal.err;
  // On a terminal the steps need not be tenths, they only have to rise.
  for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_GT(shown[i], shown[i - 1]) << on_terminal.err;
  EXPECT_EQ(shown.back(), 100);
}

TEST_F(CtlTranscribe, WritesEachFormat) {
  // `expected` is only the beginning of the output. For the subtitle formats it stops before the
  // milliseconds, leaving the exact start of the speech open.
  const struct {
    const char* format;
    std::string expected;
  } cases[] = {
      {"txt", "test model\n"},
      {"srt", "1\n00:00:00,"},
      {"vtt", "WEBVTT\n\n00:00:00."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const auto result = transcribe({"--format", c.format, sound(2, "short.wav").string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with(c.expected)) << result.out;
    EXPECT_NE(result.out.find("test model"), std::string::npos) << result.out;
    // The cue ends with the recording at the latest.
    const auto arrow = result.out.find(" --> ");
    // The conversion to a string makes this compare characters and not pointers.
    if (c.format != std::string("txt")) {
      ASSERT_NE(arrow, std::string::npos);
      int hours = -1, minutes = -1, seconds = -1, ms = -1;
      // The offset 5 is the length of " --> ". "%*c" swallows the comma of SRT or the point of VTT
      // without being counted, so one pattern reads both and four numbers are expected.
      // "00:00:01,980" comes to 1980 ms, within the recording's 2000.
      ASSERT_EQ(std::sscanf(result.out.c_str() + arrow + 5, "%d:%d:%d%*c%d", &hours, &minutes, &seconds, &ms), 4);
      EXPECT_LE(((hours * 60 + minutes) * 60 + seconds) * 1000 + ms, 2000) << result.out;
    }
  }
  // Here the option and its value are one argument, joined by "=", where the cases above pass two.
  const auto result = transcribe({"--format=json", sound(2, "short.wav").string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto json = nlohmann::json::parse(result.out);
  EXPECT_EQ(json["text"], "test model");
  EXPECT_EQ(json["model"], "ggml-tiny.en");
  EXPECT_EQ(json["language"], "en");
  // Two seconds fit into a single 30-second window, hence one segment.
  ASSERT_EQ(json["segments"].size(), 1u);
  EXPECT_EQ(json["segments"][0]["text"], "test model");
  EXPECT_GE(json["segments"][0]["start"].get<int>(), 0);
  EXPECT_LE(json["segments"][0]["end"].get<int>(), 2000);
  EXPECT_LT(json["segments"][0]["start"].get<int>(), json["segments"][0]["end"].get<int>());
}

TEST_F(CtlTranscribe, StandardInputIsReadAsAFile) {
  // The recording's bytes are piped in, so there is no file name to tell the format from.
  const auto result = transcribe({"-"}, read_file(sound(2, "short.wav")));
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "test model\n");

  // Without an input name to build on, the output in the folder is called "stdin". The second
  // input is FLAC, which shows that the piped format is not taken for granted.
  const fs::path out = output_dir();
  const auto into_folder = transcribe({"--format", "srt", "--output", out.string(), "-"},
                                      read_file(sound(2, "other.flac")));
  ASSERT_EQ(into_folder.exit_code, 0) << into_folder.err;
  EXPECT_TRUE(fs::exists(out / "stdin.srt"));
}

TEST_F(CtlTranscribe, AFolderGetsOneFileNamedAfterEachInputAndAFailureSpoilsNoOther) {
  const fs::path out = output_dir();
  // The bad file stands between two good ones: other.flac can only be written if the run goes on
  // after the failure.
  const auto result = transcribe({"--format", "srt", "--output", out.string(), sound(2, "short.wav").string(),
                                  (dir->path() / "notes.txt").string(), sound(2, "other.flac").string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("cannot transcribe " + (dir->path() / "notes.txt").string() +
                            ": it is not an audio or video file\n"),
            std::string::npos)
      << result.err;
  std::vector<std::string> written;
  for (const auto& entry : fs::directory_iterator(out)) written.push_back(entry.path().filename().string());
  // A directory iterator promises no order, so the names are sorted before they are compared.
  std::sort(written.begin(), written.end());
  // The input's extension stays in the output's name, which keeps inputs such as "a.wav" and
  // "a.flac" apart.
  EXPECT_EQ(written, (std::vector<std::string>{"other.flac.srt", "short.wav.srt"}));
  EXPECT_TRUE(read_file(out / "short.wav.srt").starts_with("1\n00:00:00,"));
}

TEST_F(CtlTranscribe, AnExistingFileIsReplacedOnlyWithForce) {
  const fs::path out = output_dir();
  const fs::path target = out / "mine.txt";
  std::ofstream(target) << "keep me\n";
  const auto refused = transcribe({"--output", target.string(), sound(2, "short.wav").string()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("cannot transcribe " + sound(2, "short.wav").string() + ": " + target.string() +
                             " exists already (--force overwrites it)"),
            std::string::npos)
      << refused.err;
  // The refusal must come before the target is opened for writing, or its old content would be
  // gone.
  EXPECT_EQ(read_file(target), "keep me\n");

  const auto forced = transcribe({"--force", "--output", target.string(), sound(2, "short.wav").string()});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(read_file(target), "test model\n");
  // Only the result is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

TEST_F(CtlTranscribe, UsageErrorsExitWithTwoBeforeAnythingIsDone) {
  const std::string file = sound(2, "short.wav").string();
  // Each `error` is looked for anywhere in standard error, so it may be just a part of the
  // message.
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"no file", {}, "no file to transcribe"},
      {"an unknown format", {"--format", "doc", file}, "--format must be txt, srt, vtt or json, not \"doc\""},
      {"an unknown engine", {"--engine", "remote", file}, "--engine must be local or cloud, not \"remote\""},
      {"an unknown option", {"--fast", file}, "unknown option --fast"},
      {"an option without its value", {file, "--output"}, "--output needs a value"},
      {"a flag given a value", {"--force=yes", file}, "--force takes no value"},
      {"standard input twice", {"-", "-"}, "standard input (-) can be read only once"},
      {"a file as output for several inputs",
       {"--output", (dir->path() / "one.txt").string(), file, file},
       "names a file, but there are 2 inputs"},
      {"subtitles from the cloud engine",
       {"--engine", "cloud", "--format", "srt", file},
       "--format srt needs timings; the cloud engine gives none (use --engine local)\n"},
      {"subtitles from the cloud engine",
       {"--engine", "cloud", "--format", "vtt", file},
       "--format vtt needs timings; the cloud engine gives none (use --engine local)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = transcribe(c.args);
    // Code 2 is for a wrong command line, in contrast to 1 for an input that could not be
    // transcribed.
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
  // One case names this file as the output for two inputs. The same input given twice still counts
  // as two.
  EXPECT_FALSE(fs::exists(dir->path() / "one.txt"));
}

// Run as root, the command reads any file: the file is then made unreadable
// for "nobody", who runs the command in a home of its own.
TEST_F(CtlTranscribe, AnUnreadableFileFailsWithTheSystemsReason) {
  const fs::path home = output_dir() / "home";
  fs::create_directories(home);
  // A copy is locked, because the other tests go on using the shared recording.
  const fs::path locked = output_dir() / "locked.wav";
  fs::copy_file(sound(2, "short.wav"), locked);
  fs::permissions(locked, fs::perms::none);
  // No model is named and the new home holds none, yet the error expected below is the one about
  // the file.
  std::vector<std::string> args = {MURMURLY_CTL_PATH, "transcribe", locked.string()};
  if (::geteuid() == 0) {
    // The command runs as user 65534 below and must be able to write to its home.
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    // The test's folders are the test's own (0700): "nobody" may pass through.
    for (fs::path folder = output_dir(); folder != folder.root_path(); folder = folder.parent_path()) {
      if (folder == fs::temp_directory_path()) break;
      fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
    }
    // setpriv changes user and group and then runs the command in its place. Dropping the
    // supplementary groups ensures that no access is left over from root's.
    args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  const auto result =
      run_process(args, {{"XDG_CONFIG_HOME", home.string()}, {"HOME", home.string()}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("cannot transcribe " + locked.string() + ": Permission denied\n"), std::string::npos)
      << result.err;
}

// FFmpeg's libraries are a dozen large ones: a core that transcribes no
// file (the application's, any other verb's) never loads them.
TEST_F(CtlTranscribe, TheDecodersAreLoadedOnlyOnceAFileIsOpened) {
  testing::CtlOptions options;
  options.config_home = dir->path() / "config";
  testing::CtlSession ctl(MURMURLY_CTL_PATH, options);
  ctl.send("get_settings");
  ctl.send("list_history");
  // Both answers are awaited before the memory map is read. Any earlier, the libraries might be
  // absent only because the process had not yet done its work.
  ASSERT_TRUE(ctl.answer("get_settings", std::chrono::seconds(60)));
  ASSERT_TRUE(ctl.answer("list_history", std::chrono::seconds(60)));
  // This lists the files mapped into the process, shared libraries included. It has to be read
  // while the process is still running.
  const std::string maps = read_file(fmt::format("/proc/{}/maps", ctl.pid()));
  // An empty text would let the three searches below succeed without proving anything.
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(maps.find("libavformat"), std::string::npos);
  EXPECT_EQ(maps.find("libavcodec"), std::string::npos);
  EXPECT_EQ(maps.find("murmurly-media"), std::string::npos);
  ctl.close_input();
  EXPECT_EQ(ctl.wait(), 0) << ctl.error_output();
}

// A child whose standard error is read line by line while it runs.
struct RunningCtl {
  // Stays -1 if the pipe cannot be made, and fork gives -1 on failure too, so one check for a
  // positive pid covers both.
  pid_t pid = -1;
  FILE* err = nullptr;
};

// The caller has to wait for the child and close `err`. Standard output is not redirected and goes
// where the test's own goes.
RunningCtl start_ctl(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int err[2];
  if (::pipe(err) != 0) return {};
  RunningCtl running;
  running.pid = ::fork();
  if (running.pid == 0) {
    ::dup2(err[1], 2);
    ::close(err[0]);
    ::close(err[1]);
    for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(err[1]);
  // The stream takes over the descriptor, so fclose closes it as well. The writing end was closed
  // before, so that reading ends when the child does.
  running.err = ::fdopen(err[0], "r");
  return running;
}

TEST_F(CtlTranscribe, InterruptingLeavesNoFileBehind) {
  const fs::path out = output_dir();
  const fs::path target = out / "long.txt";
  // Long enough to be interrupted midway: the model takes a while for ten minutes.
  const fs::path long_file = sound(600, "long.wav");
  auto ctl = start_ctl({MURMURLY_CTL_PATH, "transcribe", "--model", "ggml-tiny.en", "--language", "en", "--output",
                        target.string(), long_file.string()},
                       environment());
  ASSERT_GT(ctl.pid, 0);
  char line[512];
  // The signal must arrive while work is under way, so the loop blocks until a line with a
  // percentage comes. If the child ends first, fgets returns null and the assertion below fails.
  bool progressing = false;
  while (!progressing && std::fgets(line, sizeof line, ctl.err)) progressing = std::string(line).find("%") != std::string::npos;
  ASSERT_TRUE(progressing) << "no progress before the end";
  ::kill(ctl.pid, SIGINT);
  // The child is waited for before its standard error is closed, since writing to a pipe without a
  // reader could end it by SIGPIPE.
  int status = 0;
  ::waitpid(ctl.pid, &status, 0);
  std::fclose(ctl.err);
  // The command must catch the signal and exit by itself. A child killed by SIGINT would fail
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  // This is the shell's convention for an interrupted command, 128 + 2 = 130.
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
  // The whole folder is checked, so a partly written file under another name would be noticed too.
  EXPECT_TRUE(fs::is_empty(out)) << "something was left in " << out;
}

}  // namespace
}  // namespace murmurly
