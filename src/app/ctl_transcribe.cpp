/*
 * Turns audio and video files, or standard input, into text from the command line.
 * transcribe_main() parses the options and settles where each result goes before it starts the
 * core, then lays the options over the stored settings to form one FileJob. TranscribeRun copies
 * that job for each input, transcribes it and passes the rendered text to Writer. Interruption has
 * to block the signals before the core starts threads, and it shares a lock with Writer so that a
 * signal cannot cut a result in half.
 */
#include "app/ctl_transcribe.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/front_end.h"
#include "common/idle_priority.h"
#include "models/catalog.h"
#include "pipeline/transcribe.h"
#include "store/db.h"
#include "store/dictionary_store.h"
#include "store/settings.h"
#include "transcripts/file_transcriber.h"

namespace murmurly {

namespace {

namespace fs = std::filesystem;

constexpr int kAllDone = 0;
// Also the exit code when the settings cannot be read; refused options end with kUsageError.
constexpr int kSomeFailed = 1;
constexpr int kUsageError = 2;

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// An inline value wins, even an empty one. Otherwise the next argument is taken and i moves onto
// it, so the caller's loop does not read it again as an option or a file.
Result<std::string> value_of(std::span<const std::string> args, std::size_t& i, std::string_view option,
                             std::optional<std::string> inline_value) {
  if (inline_value) return *inline_value;
  if (i + 1 >= args.size()) return fail(fmt::format("{} needs a value", option));
  return args[++i];
}

// The name of an input's result in a folder: the input's whole file name
// with the format's extension after it.
std::string result_name(const std::string& input, transcripts::Format format) {
  // Keeping the input's extension keeps talk.mp3 and talk.mp4 apart in one folder.
  const std::string base = input == "-" ? "stdin" : fs::path(input).filename().string();
  return fmt::format("{}.{}", base, transcripts::format_name(format));
}

bool names_folder(const fs::path& path) {
  std::error_code ignored;
  const std::string text = path.string();
  // A trailing slash means a folder even if none exists there. The error_code overload keeps a
  // path that cannot be examined from throwing.
  return fs::is_directory(path, ignored) || (!text.empty() && text.back() == '/');
}

}  // namespace

Result<TranscribeOptions> parse_transcribe_options(std::span<const std::string> args) {
  TranscribeOptions options;
  bool only_files = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is standard input, not an option. After "--" every argument is an input, even one
    // spelled like an option.
    if (only_files || arg == "-" || !arg.starts_with("-")) {
      options.inputs.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    const auto equals = arg.find('=');
    const std::string option = arg.substr(0, equals);
    // `--format=srt` splits into "--format" and "srt". Only the first equals sign counts, so a
    // value may contain more of them.
    const std::optional<std::string> inline_value =
        equals == std::string::npos ? std::nullopt : std::optional(arg.substr(equals + 1));
    // For options without a value: `--force=yes` is an error rather than being read as `--force`.
    auto flag = [&]() -> Status {
      if (inline_value) return fail(fmt::format("{} takes no value", option));
      return {};
    };
    if (option == "--engine") {
      auto engine = TRY(value_of(args, i, option, inline_value));
      if (engine != "local" && engine != "cloud")
        return fail(fmt::format("--engine must be local or cloud, not \"{}\"", engine));
      options.engine = engine;
    } else if (option == "--model") {
      auto model = TRY(value_of(args, i, option, inline_value));
      if (!models::find_model(model)) return fail(models::unknown_model_text(model));
      options.model = model;
    } else if (option == "--language") {
      auto language = TRY(value_of(args, i, option, inline_value));
      if (language.empty()) return fail("--language needs a language code, such as en, de or auto");
      options.language = language;
    } else if (option == "--format") {
      auto name = TRY(value_of(args, i, option, inline_value));
      auto format = transcripts::format_named(name);
      if (!format) return fail(fmt::format("--format must be txt, srt, vtt or json, not \"{}\"", name));
      options.format = *format;
    } else if (option == "--output") {
      auto output = TRY(value_of(args, i, option, inline_value));
      if (output.empty()) return fail("--output needs a file or a folder");
      options.output = output;
    } else if (option == "--force") {
      TRY(flag());
      options.force = true;
    } else if (option == "--no-dictionary") {
      TRY(flag());
      options.dictionary = false;
    } else {
      return fail(fmt::format("unknown option {}", option));
    }
  }
  if (options.inputs.empty()) return fail("no file to transcribe");
  // A first "-" reads standard input to its end, which would leave nothing for a second.
  if (std::count(options.inputs.begin(), options.inputs.end(), "-") > 1)
    return fail("standard input (-) can be read only once");
  return options;
}

// Returns one target per input, at the same index; an empty target means standard output. The
// names are settled for all inputs first, so a clash is refused before any work.
Result<std::vector<std::optional<fs::path>>> output_targets(const TranscribeOptions& options) {
  std::vector<std::optional<fs::path>> targets(options.inputs.size());
  if (!options.output) return targets;
  if (!names_folder(*options.output)) {
    if (options.inputs.size() > 1)
      return fail(fmt::format("--output {} names a file, but there are {} inputs: name a folder instead",
                              options.output->string(), options.inputs.size()));
    targets[0] = *options.output;
    return targets;
  }
  std::set<std::string> taken;
  for (std::size_t i = 0; i < options.inputs.size(); ++i) {
    const std::string name = result_name(options.inputs[i], options.format);
    // a/talk.mp4 and b/talk.mp4 share a file name, so in one folder the second result would
    // replace the first.
    if (!taken.insert(name).second)
      return fail(fmt::format("two inputs would both be written to {}", (*options.output / name).string()));
    targets[i] = *options.output / name;
  }
  return targets;
}

namespace {

// What an interruption must clean up: the output file being written, and
// standard output, which gets whole results only.
class Interruption {
 public:
  // Blocks the signals in this thread and every thread started after it;
  // the watcher takes them instead.
  void watch() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
    // sigwait needs the signals blocked in every thread, or one of them could take the signal with
    // its default action. New threads inherit this mask, hence the call before any are started.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // The detached thread keeps using this object, so the object must never be destroyed. The exit
    // code is 128 plus the signal's number: 130 for SIGINT, which is 2.
    std::thread([this, signals] {
      int signal = 0;
      if (sigwait(&signals, &signal) != 0) return;
      // Waits for a result that is being written, so the process ends between results, not within
      // one.
      std::lock_guard lock(mutex_);
      if (!partial_.empty()) ::unlink(partial_.c_str());
      // At once: the recognition, an upload in flight and the core's
      // threads end with the process. What was written is whole.
      std::fflush(stderr);
      ::_exit(128 + signal);
    }).detach();
  }

  // Held while a result is written, so that it is written whole or not at all.
  std::unique_lock<std::mutex> writing() { return std::unique_lock(mutex_); }
  // Call this and clear_partial() only while holding the lock from writing(). They do not lock
  // themselves, as the mutex is not recursive.
  void set_partial(const fs::path& path) { partial_ = path; }
  void clear_partial() { partial_.clear(); }

 private:
  std::mutex mutex_;
  fs::path partial_;
};

// Progress on standard error: one line rewritten in place on a terminal,
// a line per tenth otherwise.
class ProgressLine {
 public:
  explicit ProgressLine(std::string name) : name_(std::move(name)), terminal_(::isatty(STDERR_FILENO) == 1) {}

  void show(double done) {
    std::lock_guard lock(mutex_);
    // Rounded down, so 0.999 shows as 99% and 100% appears only when the work reports 1.0.
    const int percent = static_cast<int>(std::floor(done * 100.0));
    if (terminal_) {
      if (percent == shown_) return;
      fmt::print(stderr, "\r{}: {}%", name_, percent);
    } else {
      // 37% becomes 30, printed only if 30 has not been shown yet. Zero is left out, so a log
      // starts at 10%.
      const int tenth = percent / 10 * 10;
      if (tenth <= shown_ || tenth == 0) return;
      fmt::print(stderr, "{}: {}%\n", name_, tenth);
      shown_ = tenth;
      std::fflush(stderr);
      return;
    }
    shown_ = percent;
    std::fflush(stderr);
  }

  // Before any other line on standard error.
  void end() {
    std::lock_guard lock(mutex_);
    // Ends the line that was rewritten in place, so the next message starts on a fresh one. With
    // nothing shown there is no line to end.
    if (terminal_ && shown_ >= 0) fmt::print(stderr, "\n");
    shown_ = -1;
    std::fflush(stderr);
  }

 private:
  std::string name_;
  bool terminal_;
  std::mutex mutex_;
  int shown_ = -1;
};

// write() may take only part of the text or be interrupted by a signal, so this loops until all of
// it is out or a real error comes.
Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Puts a finished result on standard output or in its file, always under the interruption lock.
// Without force an existing file is refused twice: in check() before the work, and in place() when
// the file gets its name.
class Writer {
 public:
  Writer(Interruption& interruption, bool force) : interruption_(interruption), force_(force) {}

  // Checked before the work, so that none is wasted on a file that would
  // not be written.
  Status check(const fs::path& target) const {
    std::error_code ignored;
    // symlink_status does not follow links, so a dangling symbolic link counts as existing too.
    if (!force_ && fs::exists(fs::symlink_status(target, ignored)))
      return fail(fmt::format("{} exists already (--force overwrites it)", target.string()));
    return {};
  }

  Status write(const std::optional<fs::path>& target, const std::string& text) {
    auto lock = interruption_.writing();
    if (!target) {
      // write_all bypasses stdio, so text still in its buffer has to go out first to keep the
      // order.
      std::fflush(stdout);
      return write_all(STDOUT_FILENO, text);
    }
    return write_file(*target, text);
  }

 private:
  // Written beside the target under another name and renamed into place:
  // the target is whole or absent, whatever happens meanwhile.
  Status write_file(const fs::path& target, const std::string& text) {
    // A bare name such as notes.txt has no parent path, so the current folder is used. The partial
    // file must be in the target's folder because a rename cannot cross file systems.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string pattern = (folder / ("." + target.filename().string() + ".partial-XXXXXX")).string();
    // mkstemp replaces the X's in place, so from here on pattern holds the real name of the
    // partial file.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return fail(fmt::format("cannot write {}: {}", target.string(), system_text(errno)));
    interruption_.set_partial(pattern);
    Status written = write_all(fd, text);
    // mkstemp creates the file readable by its owner only. This gives it the mode of an ordinary
    // new file: with a umask of 022, 0666 becomes 0644.
    if (written && ::fchmod(fd, 0666 & ~current_umask()) != 0) written = fail(system_text(errno));
    // close() stands first so that it runs even after a failure. Its own error, which can be a
    // late write error, is kept only if nothing failed before.
    if (::close(fd) != 0 && written) written = fail(system_text(errno));
    if (written) written = place(pattern, target);
    // Covers a failed write as well as a refused placement, so no partial file is left beside the
    // target.
    if (!written) ::unlink(pattern.c_str());
    interruption_.clear_partial();
    if (!written) return fail(fmt::format("cannot write {}: {}", target.string(), written.error()));
    return {};
  }

  Status place(const std::string& partial, const fs::path& target) const {
    if (force_) {
      // rename replaces an existing target in one step; a reader sees the old file or the new one,
      // never a mixture.
      if (::rename(partial.c_str(), target.c_str()) != 0) return fail(system_text(errno));
      return {};
    }
    // Not over a file that appeared meanwhile.
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) return fail("it exists already (--force overwrites it)");
    // These two errors mean that the file system or the kernel lacks RENAME_NOREPLACE. Others are
    // real failures and end here.
    if (errno != EINVAL && errno != ENOSYS) return fail(system_text(errno));
    // A file system without it: a new link fails where a file exists.
    if (::link(partial.c_str(), target.c_str()) != 0)
      return fail(errno == EEXIST ? "it exists already (--force overwrites it)" : system_text(errno));
    ::unlink(partial.c_str());
    return {};
  }

  static mode_t current_umask() {
    // The umask can only be read by setting another one, so the old value is put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }

  Interruption& interruption_;
  bool force_;
};

// Standard input in a file of its own, never named: containers such as MP4
// are read out of order.
class SpooledInput {
 public:
  static Result<SpooledInput> read_all();
  // Leaves -1 in the source, so only one object closes the descriptor as the value moves through
  // Result and into the caller's optional.
  SpooledInput(SpooledInput&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SpooledInput& operator=(SpooledInput&&) = delete;
  ~SpooledInput() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Valid only while this object holds the descriptor open. Opening the path gives a new
  // descriptor that starts at offset 0, so read_all() need not seek back.
  fs::path path() const { return fmt::format("/proc/self/fd/{}", fd_); }

 private:
  explicit SpooledInput(int fd) : fd_(fd) {}
  int fd_;
};

Result<SpooledInput> SpooledInput::read_all() {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path folder = tmp && *tmp ? tmp : "/tmp";
  // O_TMPFILE makes a file without a name, but not every file system offers it. The fallback
  // creates a named file and removes the name at once; the open descriptor keeps the data.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string pattern = (folder / "murmurly-stdin-XXXXXX").string();
    fd = ::mkstemp(pattern.data());
    if (fd < 0) return fail(fmt::format("cannot keep standard input in {}: {}", folder.string(), system_text(errno)));
    ::unlink(pattern.c_str());
  }
  // Takes ownership here, so each early return below closes the descriptor.
  SpooledInput spooled(fd);
  std::vector<char> buffer(1 << 16);
  std::size_t total = 0;
  while (true) {
    const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(fmt::format("cannot read standard input: {}", system_text(errno)));
    if (got == 0) break;
    TRY(write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(got))));
    total += static_cast<std::size_t>(got);
  }
  // Empty input is an error of its own instead of an empty file handed to the transcriber.
  if (total == 0) return fail("nothing came on standard input");
  return spooled;
}

// The configured engine, model, languages and dictionary, with the
// command line's choices over them.
Result<transcripts::FileJob> configured_job(FrontEnd& app, const TranscribeOptions& options) {
  auto pool = TRY(app.app().db.pool());
  auto settings = TRY(settings::load(*pool));
  transcripts::FileJob job;
  job.engine = options.engine.value_or(settings.engine);
  // Any stored engine other than "cloud" counts as local, so later checks have just two values to
  // consider.
  if (job.engine != "cloud") job.engine = "local";
  job.model = options.model.value_or(settings.local_model);
  job.cloud_language = options.language.value_or(settings.cloud_language);
  // Without --language the chosen model decides the local language. `--language auto` leaves it
  // unset, and a code such as de is taken as given.
  if (!options.language) {
    job.local_language = transcribe::local_language(job.model);
  } else if (*options.language != "auto") {
    job.local_language = *options.language;
  }
  if (options.dictionary) job.dictionary = TRY(enabled_entries(*pool));
  return job;
}

// Only a language set for the local engine is checked; whisper_lang_id returns a negative number
// for one it does not know.
Status check_language(const transcripts::FileJob& job) {
  if (job.engine != "local" || !job.local_language) return {};
  if (whisper_lang_id(job.local_language->c_str()) < 0)
    return fail(fmt::format("--language {} is not a language the local engine knows", *job.local_language));
  return {};
}

// Handles the inputs one after another. The options and the core are only borrowed, so both must
// outlive the run.
class TranscribeRun {
 public:
  TranscribeRun(FrontEnd& app, const TranscribeOptions& options, Interruption& interruption)
      : app_(app), options_(options), writer_(interruption, options.force) {}

  // A failed input is reported and the next one still runs; the exit code tells only whether all
  // succeeded. targets must have an entry for each input.
  int run(const std::vector<std::optional<fs::path>>& targets, const transcripts::FileJob& configured) {
    bool all_done = true;
    for (std::size_t i = 0; i < options_.inputs.size(); ++i) {
      auto done = one(options_.inputs[i], targets[i], configured);
      if (!done) {
        fmt::print(stderr, "{}\n", done.error());
        std::fflush(stderr);
        all_done = false;
      }
    }
    return all_done ? kAllDone : kSomeFailed;
  }

 private:
  Status one(const std::string& input, const std::optional<fs::path>& target, const transcripts::FileJob& configured) {
    const std::string name = input == "-" ? kStandardInputName : input;
    if (target) {
      if (auto writable = writer_.check(*target); !writable)
        return fail(transcripts::cannot_transcribe(name, writable.error()));
    }
    // A copy per input, so the name and path set below do not carry over to the next one.
    transcripts::FileJob job = configured;
    job.name = name;
    job.path = input;
    // Declared outside the branch because job.path points at its descriptor, which must stay open
    // until the transcription is done.
    std::optional<SpooledInput> spooled;
    if (input == "-") {
      auto read = SpooledInput::read_all();
      if (!read) return fail(transcripts::cannot_transcribe(name, read.error()));
      spooled.emplace(std::move(*read));
      job.path = spooled->path();
    }
    ProgressLine progress(name);
    auto transcript = run_at_idle_priority([&] {
      return transcripts::transcribe_file(app_.app(), job, never_cancelled_,
                                          [&progress](double done) { progress.show(done); });
    });
    // Comes before the error return as well, so an error message does not land on the end of the
    // progress line.
    progress.end();
    if (!transcript) return fail(transcript.error());
    return writer_.write(target, transcripts::render(*transcript, options_.format));
  }

  FrontEnd& app_;
  const TranscribeOptions& options_;
  Writer writer_;
  // Interruptions end the process instead (Interruption).
  const std::atomic<bool> never_cancelled_ = false;
};

int usage_error(const std::string& problem) {
  fmt::print(stderr, "murmurly-ctl transcribe: {}\n{}", problem, kTranscribeUsage);
  return kUsageError;
}

// A refusal that needs no usage text after it.
int refused(const std::string& why) {
  fmt::print(stderr, "{}\n", why);
  return kUsageError;
}

}  // namespace

int transcribe_main(int argc, char** argv) {
  // Skips the program's name and the word "transcribe". The minimum keeps the start of the range
  // within argv when fewer arguments came.
  const std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
  // Help is looked for before parsing, so it is shown even beside a wrong option. After "--" the
  // same text is a file name.
  for (const auto& arg : args) {
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kTranscribeUsage, stdout);
      return kAllDone;
    }
  }
  auto options = parse_transcribe_options(args);
  if (!options) return usage_error(options.error());
  auto targets = output_targets(*options);
  if (!targets) return usage_error(targets.error());

  // Lives as long as the process: its watcher may act until the very end.
  auto& interruption = *new Interruption();
  interruption.watch();  // before the core starts its threads
  FrontEnd app(FrontEnd::Options{});
  app.wait_until_database_started();
  auto configured = configured_job(app, *options);
  if (!configured) {
    fmt::print(stderr, "murmurly-ctl transcribe: {}\n", configured.error());
    return kSomeFailed;
  }
  // Can be checked only now, since the engine may come from the stored settings rather than from
  // the command line.
  if (configured->engine == "cloud" && transcripts::needs_timings(options->format)) {
    return refused(fmt::format("--format {} needs timings; the cloud engine gives none (use --engine local)",
                               transcripts::format_name(options->format)));
  }
  if (auto language = check_language(*configured); !language) return refused(language.error());
  return TranscribeRun(app, *options, interruption).run(*targets, *configured);
}

}  // namespace murmurly
