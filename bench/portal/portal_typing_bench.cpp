// Typing through the desktop's remote-desktop portal on the real GNOME and
// KDE desktops of the test session (scripts/test-env-desktops.sh), into a
// native Wayland GTK field that has the focus. Each time runs from handing
// the text over to its last character in the field.
//
//   Injector/<desktop>     the application's typist (one key call answered
//                          before the next), 200 ASCII characters
//   PlainClient/<desktop>  a plain portal client of the desktop's
//                          (scripts/desktop-tools/portal_keyboard.py): the
//                          same text, one key call at a time, timed from its
//                          first key; the reference for vs_plain_client
//   Paste/<desktop>        the application's paste through the clipboard:
//                          a text of mixed scripts, emoji and a second line
//   Consecutive/<desktop>/<layout>/<text>
//                          MURMURLY_BENCH_DICTATIONS (default 20) texts in a
//                          row, each into a new native field, by a typist
//                          whose permission is new (on GNOME the first text
//                          follows the dialog), on the US (0) or German (1)
//                          layout, 200 ASCII characters (0, typed) or a text
//                          of mixed scripts and two lines (1, pasted):
//                          `exact` the share that arrived exactly; then
//                          `lowercase_after` is 1 when a lowercase text from
//                          another portal client arrives in lowercase (no key
//                          left held)
//   InFlight/<desktop>/N   the plain client with N key calls sent before
//                          their answers: `exact` says whether the text
//                          arrived as sent (the portal answers each call on a
//                          thread of its own, so overlapping calls reach the
//                          desktop in any order); `right` how many characters
//                          of it did
//
// Counters: chars_per_s, vs_plain_client (the typist's time as a share of
// the plain client's in the same run), exact.
//   scripts/with-test-env.sh build/bench/bin/portal_typing_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "account/memory_keystore.h"
#include "fixtures/real_desktop.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "output/injection.h"
#include "platform/linux/clipboard/session_clipboard.h"
#include "platform/linux/pasting_injector.h"
#include "platform/linux/portal/remote_desktop_injector.h"

namespace murmurly {
namespace {

using namespace std::chrono_literals;
using testing::RealDesktop;

std::string ascii_200() {
  std::string text;
  while (text.size() < 200) text += "The quick brown fox jumps over the lazy dog, 0123456789! ";
  return text.substr(0, 200);
}

// One desktop for the whole run: its session, GNOME's dialogs answered, the
// application's typist with its session granted.
struct Desk {
  testing::TempDir dir;
  std::optional<testing::DesktopSession> session;
  std::unique_ptr<testing::HelperProcess> dialogs;
  std::unique_ptr<platform::PastingInjector> typist;
  std::string error;

  explicit Desk(RealDesktop desktop) {
    auto found = testing::DesktopSession::wait_for(desktop);
    if (!found) {
      error = found.error();
      return;
    }
    session.emplace(std::move(*found));
    auto answering = session->answer_permission_dialogs("share", dir / "dialogs.log");
    if (!answering) {
      error = answering.error();
      return;
    }
    dialogs = std::move(*answering);
    enter();
    typist = std::make_unique<platform::PastingInjector>(
        std::make_shared<platform::RemoteDesktopInjector>(std::make_shared<testing::MemoryKeyStore>()),
        std::make_shared<platform::SessionClipboard>());
    // Granted before any clock runs: a first text into a window of its own.
    auto window = target("first.txt");
    if (!window) return;
    if (auto typed = injection::inject(typist.get(), "ok"); !typed) error = typed.error();
  }

  // A typist reaches the desktop's portal on the bus, and its clipboard on
  // the displays, that the process's environment names when it first needs
  // them: the desktop's, from here until another desk is entered.
  void enter() const {
    for (const auto& [name, value] : session->environment()) ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::unique_ptr<testing::TypingWindow> target(const std::string& name) {
    std::filesystem::remove(dir / name);
    auto window = testing::TypingWindow::open(dir / name, session->native_place());
    if (!window) {
      error = window.error();
      return nullptr;
    }
    return std::move(*window);
  }
};

Desk& desk(RealDesktop desktop) {
  static std::map<RealDesktop, std::unique_ptr<Desk>> desks;
  auto& found = desks[desktop];
  if (!found) found = std::make_unique<Desk>(desktop);
  if (found->session) found->enter();
  return *found;
}

std::map<RealDesktop, double> plain_client_seconds;

// Seconds from `start` until the window shows `text`; none if it never does.
std::optional<double> until_shown(const testing::TypingWindow& window, const std::string& text,
                                  std::chrono::steady_clock::time_point start,
                                  std::chrono::milliseconds patience = 60s) {
  if (!window.shows(text, patience, 1ms)) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(benchmark::State& state, double seconds, std::size_t characters) {
  const double mean = state.iterations() > 0 ? seconds / static_cast<double>(state.iterations()) : 0;
  state.counters["chars_per_s"] = mean > 0 ? static_cast<double>(characters) / mean : 0;
  state.SetIterationTime(mean);
}

void BM_Injector(benchmark::State& state) {
  const auto desktop = static_cast<RealDesktop>(state.range(0));
  Desk& d = desk(desktop);
  if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
  const std::string text = ascii_200();
  double seconds = 0;
  for (auto _ : state) {
    auto window = d.target("injector.txt");
    if (!window) return state.SkipWithError(d.error.c_str());
    const auto start = std::chrono::steady_clock::now();
    if (auto typed = injection::inject(d.typist.get(), text); !typed) return state.SkipWithError(typed.error().c_str());
    auto took = until_shown(*window, text, start);
    if (!took) return state.SkipWithError(fmt::format("the field shows \"{}\"", window->text()).c_str());
    state.SetIterationTime(*took);
    seconds += *took;
  }
  report(state, seconds, text.size());
  if (plain_client_seconds.contains(desktop) && state.iterations() > 0) {
    state.counters["vs_plain_client"] = seconds / static_cast<double>(state.iterations()) / plain_client_seconds[desktop];
  }
}

// The plain client, with `in_flight` key calls sent before their answers.
// Its first key's instant comes from its own clock (the same monotonic clock).
struct ClientRun {
  std::optional<double> seconds;
  std::string field;
};

// Keys in flight scramble the text, which then never shows: a correct one
// arrives well within `patience`.
ClientRun run_plain_client(Desk& d, const std::string& text, int in_flight, std::chrono::milliseconds patience = 60s) {
  ClientRun run;
  auto window = d.target("client.txt");
  if (!window) return run;
  const std::filesystem::path file = d.dir.path() / "text.txt";
  std::ofstream(file) << text;
  auto environment = d.session->environment();
  environment.insert_or_assign("HOLD", "2");
  environment.insert_or_assign("KEYS_IN_FLIGHT", fmt::format("{}", in_flight));
  const std::filesystem::path client = std::filesystem::path(std::getenv("MURMURLY_TEST_DESKTOP_TOOLS")) /
                                       "portal_keyboard.py";
  auto result = testing::run_process({"/usr/bin/python3", client.string(), "type", file.string()}, environment);
  const auto marker = result.out.find("first key at ");
  if (result.exit_code != 0 || marker == std::string::npos) {
    d.error = "the plain client failed: " + result.err + result.out;
    return run;
  }
  const double first_key = std::stod(result.out.substr(marker + 13));
  const std::chrono::steady_clock::time_point start{std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(first_key))};
  run.seconds = until_shown(*window, text, start, patience);
  run.field = window->text();
  return run;
}

void BM_PlainClient(benchmark::State& state) {
  const auto desktop = static_cast<RealDesktop>(state.range(0));
  Desk& d = desk(desktop);
  if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
  const std::string text = ascii_200();
  double seconds = 0;
  for (auto _ : state) {
    auto run = run_plain_client(d, text, 1);
    if (!run.seconds) return state.SkipWithError(fmt::format("{} the field shows \"{}\"", d.error, run.field).c_str());
    state.SetIterationTime(*run.seconds);
    seconds += *run.seconds;
  }
  report(state, seconds, text.size());
  if (state.iterations() > 0) plain_client_seconds[desktop] = seconds / static_cast<double>(state.iterations());
}

// How many characters of `want` arrived in order (longest common subsequence).
std::size_t right_in_order(const std::string& want, const std::string& got) {
  std::vector<std::size_t> row(got.size() + 1, 0);
  for (char w : want) {
    std::size_t diagonal = 0;
    for (std::size_t j = 1; j <= got.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = w == got[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
      diagonal = above;
    }
  }
  return row[got.size()];
}

void BM_InFlight(benchmark::State& state) {
  const auto desktop = static_cast<RealDesktop>(state.range(0));
  Desk& d = desk(desktop);
  if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
  const std::string text = ascii_200();
  double exact = 0;
  double right = 0;
  for (auto _ : state) {
    auto run = run_plain_client(d, text, static_cast<int>(state.range(1)), 15s);
    if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
    state.SetIterationTime(run.seconds.value_or(15));
    exact += run.field == text;
    right += static_cast<double>(right_in_order(text, run.field));
  }
  const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["exact"] = exact / n;
  state.counters["right"] = right / n;
}

void BM_Paste(benchmark::State& state) {
  const auto desktop = static_cast<RealDesktop>(state.range(0));
  Desk& d = desk(desktop);
  if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
  const std::string text = "Grüße, naïve café — 日本語 ✓ 🙂\nsecond line";
  const injection::InsertOptions paste{"paste", platform::PasteKeys::ctrl_v};
  double seconds = 0;
  for (auto _ : state) {
    auto window = d.target("paste.txt");
    if (!window) return state.SkipWithError(d.error.c_str());
    const auto start = std::chrono::steady_clock::now();
    if (auto pasted = injection::inject(d.typist.get(), text, paste); !pasted) {
      return state.SkipWithError(pasted.error().c_str());
    }
    auto took = until_shown(*window, text, start);
    if (!took) return state.SkipWithError(fmt::format("the field shows \"{}\"", window->text()).c_str());
    state.SetIterationTime(*took);
    seconds += *took;
  }
  report(state, seconds, text.size());
}

int dictations_per_run() {
  const char* count = std::getenv("MURMURLY_BENCH_DICTATIONS");
  return count && std::atoi(count) > 0 ? std::atoi(count) : 20;
}

bool lowercase_arrives(Desk& d) {
  auto window = d.target("lowercase.txt");
  if (!window) return false;
  const std::string text = "lowercase after all of them";
  const std::filesystem::path file = d.dir.path() / "lowercase-text.txt";
  std::ofstream(file) << text;
  return d.session->portal_type(file) && window->shows(text, 30s);
}

void BM_Consecutive(benchmark::State& state) {
  const auto desktop = static_cast<RealDesktop>(state.range(0));
  Desk& d = desk(desktop);
  if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
  const char* layout = state.range(1) == 0 ? "us" : "de";
  const std::string text = state.range(2) == 0 ? ascii_200() : "Grüße, naïve café — 日本語 ✓ 🙂\nsecond line";
  if (auto set = d.session->set_layout(layout); !set) return state.SkipWithError(set.error().c_str());
  const int count = dictations_per_run();
  int exact = 0;
  double seconds = 0;
  for (auto _ : state) {
    // A typist of its own: a new session, asked for as after a new install.
    platform::PastingInjector typist(
        std::make_shared<platform::RemoteDesktopInjector>(std::make_shared<testing::MemoryKeyStore>()),
        std::make_shared<platform::SessionClipboard>());
    for (int i = 0; i < count; ++i) {
      auto window = d.target(fmt::format("consecutive-{}.txt", i));
      if (!window) return state.SkipWithError(d.error.c_str());
      const auto start = std::chrono::steady_clock::now();
      if (auto inserted = injection::inject(&typist, text); !inserted) {
        return state.SkipWithError(inserted.error().c_str());
      }
      const auto took = until_shown(*window, text, start);
      exact += took.has_value();
      seconds += took.value_or(60);
    }
    state.SetIterationTime(seconds);
  }
  state.counters["exact"] = static_cast<double>(exact) / count;
  state.counters["lowercase_after"] = lowercase_arrives(d) ? 1 : 0;
  // The next run sets its own layout first; this one's figures stand.
  if (auto set = d.session->set_layout("us"); !set) std::fprintf(stderr, "%s\n", set.error().c_str());
}

constexpr int kGnome = static_cast<int>(RealDesktop::gnome);
constexpr int kKde = static_cast<int>(RealDesktop::kde);

BENCHMARK(BM_PlainClient)->Arg(kGnome)->Arg(kKde)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Injector)->Arg(kGnome)->Arg(kKde)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Paste)->Arg(kGnome)->Arg(kKde)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Consecutive)
    ->ArgsProduct({{kGnome, kKde}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_InFlight)
    ->Args({kGnome, 64})
    ->Args({kKde, 64})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
}  // namespace murmurly
