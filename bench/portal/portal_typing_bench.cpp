// Typing through the desktop's remote-desktop portal, against the tests'
// stand-in portal (tests/support/stand_in_remote_desktop.cpp) on a private
// session bus of the benchmark's own: 200 characters of mixed scripts and
// emoji per run, each a keysym press and release, once the desktop has
// granted the session.
//
//   TypeThroughPortal/1    one key call at a time, each awaiting the
//                          desktop's answer: the way of a client that does
//                          not pipeline, and the reference for
//   TypeThroughPortal/64   the application's way, 64 key calls in flight
//
// Counters: chars_per_s; vs_one_at_a_time, the run's time as a share of one
// call at a time (below 1 is faster). Needs nothing of the test session.
#include <benchmark/benchmark.h>
#include <unicode/utf8.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "account/memory_keystore.h"
#include "fixtures/helper_process.h"
#include "fixtures/temp_dir.h"
#include "output/injection.h"
#include "platform/linux/portal/remote_desktop_injector.h"

namespace murmurly {
namespace {

constexpr int kCharacters = 200;

// 200 Unicode scalar values: Latin with accents, CJK, Greek, Cyrillic,
// symbols, emoji and line breaks.
std::string mixed_text() {
  const std::string piece = "Grüße aus Zürich — 日本語のテキスト ✓ 🙂 naïve café, Ελληνικά, русский.\n";
  const auto length = static_cast<std::int32_t>(piece.size());
  std::string text;
  std::int32_t at = 0;
  for (int scalars = 0; scalars < kCharacters; ++scalars) {
    if (at == length) at = 0;
    const std::int32_t start = at;
    UChar32 c;
    U8_NEXT(piece.data(), at, length, c);
    text.append(piece, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
  }
  return text;
}

// The desktop: a private bus with the stand-in portal on it, for the whole run.
struct Desk {
  testing::TempDir dir;
  std::unique_ptr<testing::PrivateBus> bus;
  std::unique_ptr<testing::HelperProcess> portal;
  std::string error;

  Desk() {
    auto started = testing::PrivateBus::start(dir.path());
    if (!started) {
      error = started.error();
      return;
    }
    bus = std::move(*started);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    auto stand_in = testing::HelperProcess::start({MURMURLY_STAND_IN_PORTAL}, {}, dir / "portal.out");
    if (!stand_in) {
      error = stand_in.error();
      return;
    }
    portal = std::move(*stand_in);
  }
};

Desk& desk() {
  static Desk instance;
  return instance;
}

double one_at_a_time_seconds = 0;  // mean seconds per run of TypeThroughPortal/1

void BM_TypeThroughPortal(benchmark::State& state) {
  if (!desk().error.empty()) {
    state.SkipWithError(desk().error.c_str());
    return;
  }
  platform::RemoteDesktopParams params;
  params.keys_in_flight = static_cast<int>(state.range(0));
  platform::RemoteDesktopInjector typist(std::make_shared<testing::MemoryKeyStore>(), params);
  const std::string text = mixed_text();
  // The session is opened (and granted) before the clock runs.
  if (auto typed = injection::inject(&typist, text); !typed) {
    state.SkipWithError(typed.error().c_str());
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto typed = injection::inject(&typist, text);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!typed) {
      state.SkipWithError(typed.error().c_str());
      return;
    }
  }
  const double mean = state.iterations() > 0 ? seconds / static_cast<double>(state.iterations()) : 0;
  state.counters["chars_per_s"] = mean > 0 ? kCharacters / mean : 0;
  if (params.keys_in_flight == 1) {
    one_at_a_time_seconds = mean;
  } else if (one_at_a_time_seconds > 0) {
    state.counters["vs_one_at_a_time"] = mean / one_at_a_time_seconds;
  }
}

BENCHMARK(BM_TypeThroughPortal)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace murmurly
