// The journeys a user makes through the main window and the overlay, in one
// running application (starting the web views is the slow part), against
// loopback stand-ins for the model host and the cloud service. Each test
// brings the state it needs and leaves the application usable for the next.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account/mock_hollowpeak.h"
#include "fixtures/http_server.h"
#include "fixtures/model_digests.h"
#include "journey.h"
#include "platform/paths.h"
#include "store/db.h"
#include "store/history.h"
#include "test_model/test_model.h"

namespace murmurly::testing {
namespace {

namespace fs = std::filesystem;

// One name ties the parts together: the served path is /ggml-tiny.en.bin, the installed file is
// ggml-tiny.en.bin, and the test ids of the model's row end in it.
constexpr const char* kModel = "ggml-tiny.en";

// Serves one catalog model. While slow, the body trickles in small pieces,
// so a person has the time to watch the progress and press Cancel (the core
// notices a cancel when the next piece arrives); otherwise it comes at once.
class ModelHost {
 public:
  // The handler captures this, so the object has to stay where it was built; the suite keeps it
  // behind a unique_ptr. body_ is declared before server_ and is therefore ready when the first
  // request can arrive.
  explicit ModelHost(std::string body)
      : body_(std::move(body)), server_([this](const HttpRequest& r, HttpConnection& c) { serve(r, c); }) {}

  std::string base_url() const { return server_.base_url(); }
  const std::string& body() const { return body_; }
  void set_slow(bool slow) { slow_ = slow; }

 private:
  void serve(const HttpRequest& request, HttpConnection& connection) {
    if (request.target != fmt::format("/{}.bin", kModel)) {
      connection.respond(404, "no such model");
      return;
    }
    // The full length is announced before the first piece, which gives the client a total to
    // measure progress against.
    connection.send_head(200, {{"Content-Type", "application/octet-stream"},
                               {"Content-Length", std::to_string(body_.size())}});
    // Read once per request: set_slow affects the next download, not one already under way.
    const bool slow = slow_;
    // Slow means 16 KiB every 150 ms, a little over 100 KiB a second, so a body of 1 MiB would
    // take 64 pieces and about 9.6 s.
    const std::size_t piece = slow ? 16 * 1024 : 256 * 1024;
    // The last piece may be shorter, as substr stops at the end of the body; an empty body sends
    // the head alone.
    for (std::size_t at = 0; at < body_.size(); at += piece) {
      if (!connection.send(std::string_view(body_).substr(at, piece))) return;  // the client hung up
      if (slow) std::this_thread::sleep_for(150ms);
    }
  }

  std::string body_;
  // Atomic because a test may set it while serve reads it on another thread.
  std::atomic<bool> slow_ = true;
  HttpServer server_;  // last: stopped before what its handler uses
};

// A file that cannot be opened reads as an empty string, so a comparison with the served model
// fails with a plain mismatch.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Formats in UTC whatever the machine's time zone, to whole seconds. Five minutes before 12:00:30
// UTC ends in T11:55:30+00:00.
std::string rfc3339_ago(std::chrono::seconds ago) {
  const std::time_t when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - ago);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}+00:00", fmt::gmtime(when));
}

// The age is relative to the moment of seeding, which keeps texts such as "5m ago" true on
// whatever day the tests run.
struct Dictation {
  std::string text;
  std::int64_t duration_ms;
  bool injected;
  std::chrono::seconds ago;
};

// X keysym names for a shortcut text such as "Ctrl+Shift+S".
std::vector<std::string> keys_of(const std::string& binding) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  // The last word sets start one past the size, which ends the loop. For "Ctrl+Shift+S", 12
  // characters long, the words start at 0, 5 and 11, then start becomes 13; the result is
  // Control_L, Shift_L, s.
  while (start <= binding.size()) {
    // find answers npos when no plus sign is left, and min turns that into the end of the text.
    const auto end = std::min(binding.find('+', start), binding.size());
    std::string word = binding.substr(start, end - start);
    // Words without an entry in this chain, such as F5, pass through unchanged. A single letter is
    // lowered to name the key itself, with Shift coming from its own word.
    if (word == "Ctrl") word = "Control_L";
    else if (word == "Alt") word = "Alt_L";
    else if (word == "Shift") word = "Shift_L";
    else if (word == "Cmd" || word == "Win") word = "Super_L";
    else if (word == "Space") word = "space";
    else if (word == "Enter") word = "Return";
    else if (word.size() == 1) word = std::string(1, static_cast<char>(std::tolower(word[0])));
    keys.push_back(word);
    start = end + 1;
  }
  return keys;
}

// The application and both servers live as long as the suite, while the X probe and the keyboard
// are made anew for each test. History, settings and the bound shortcut therefore carry over from
// test to test, and each test clears or sets what it depends on.
class Journeys : public ::testing::Test {
 protected:
  // The steps build on each other: the model file is written, read back as the body to serve, and
  // its digest is then published. A failed assertion ends this function alone and leaves the later
  // members null, which SetUp checks.
  static void SetUpTestSuite() {
    auto dir = AppHome::create("journey-model");
    ASSERT_TRUE(dir) << dir.error();
    files_ = std::make_unique<AppHome>(std::move(*dir));
    // A copy of the served model for importing, and one that is no model.
    auto written = tools::write_test_model(model_copy(), tools::TestModelSpec{});
    ASSERT_TRUE(written) << written.error();
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // test imports it.
    std::ofstream(files_->root() / "broken.bin") << "not a model";
    models_ = std::make_unique<ModelHost>(read_bytes(model_copy()));
    // The stand-in host serves its own model: its digest is the published one.
    write_checksums(checksums(), {{kModel, models_->body()}});
    hollowpeak_ = std::make_unique<MockHollowpeak>();
  }

  // The application stops before the servers it talks to, and the folder with the model copy and
  // checksums goes last.
  static void TearDownTestSuite() {
    launched_.reset();
    hollowpeak_.reset();
    models_.reset();
    files_.reset();
  }

  static fs::path model_copy() { return files_->root() / "tiny-copy.bin"; }
  static fs::path checksums() { return files_->root() / "SHA1SUMS"; }

  // Starts the application for the first test and again when an earlier test left it dead. A
  // restart gets a new LaunchedApp and with it a new home, so settings and history begin from
  // their defaults again.
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "these tests need an X display: run them under scripts/with-test-env.sh";
    ASSERT_TRUE(models_ && hollowpeak_);
    auto x11 = X11Probe::open();
    ASSERT_TRUE(x11) << x11.error();
    x11_.emplace(std::move(*x11));
    auto keyboard = Keyboard::open();
    ASSERT_TRUE(keyboard) << keyboard.error();
    keyboard_.emplace(std::move(*keyboard));

    if (!launched_ || !launched_->app || !launched_->app->process().running()) {
      launched_ = std::make_unique<LaunchedApp>();
      // These addresses replace the closed ports that start sets by default, so downloads and
      // sign-ins reach the two local servers.
      launched_->start({{"MURMURLY_MODEL_BASE", models_->base_url()},
                        {"MURMURLY_MODEL_CHECKSUMS", checksums().string()},
                        {"HOLLOWPEAK_API_BASE", hollowpeak_->base_url()}});
      // The assertions inside start return from start alone; without this check the next line
      // would dereference an application that is not there.
      ASSERT_FALSE(HasFatalFailure());
      Page page = main();
      // Skipping onboarding can reload the page, so the click is made after the probe has
      // answered. The wait below then covers both the reload and a start that had no onboarding.
      if (wait_for_layout(page) == "layout-onboarding") page.click_later("onboarding-skip");
      page.expect("layout-main");
    }
    // A toast left by the previous test could otherwise satisfy this test's expect_toast.
    main().dismiss_toast();
  }

  void TearDown() override {
    // The log is printed for failed tests alone, and only when there is an application to take it
    // from.
    if (HasFailure() && launched_ && launched_->app) {
      std::cerr << "--- program output ---\n" << app().process().log() << "---\n";
    }
  }

  RunningApp& app() { return *launched_->app; }
  const AppHome& home() { return *launched_->home; }
  // A Page holds a reference to the running application, so it must not be kept beyond a restart;
  // tests make one when they need it.
  Page main() { return Page(app(), "main"); }
  // Joins the home's configuration folder with the application's identifier, so the tests open the
  // same database and models folder as the application.
  fs::path config_dir() { return home().config_home() / platform::kAppIdentifier; }

  // Shows a view afresh, as a person does by choosing it in the sidebar
  // (choosing the view already shown would not load it again).
  void show(const std::string& page) {
    Page window = main();
    // When the view is already current, another one is shown first: dashboard goes by way of
    // history, and every other page by way of dashboard. Without the detour, rows seeded behind
    // the page's back might not appear.
    if (member(window.peek("nav-" + page), "current") == "page") {
      window.click(page == "dashboard" ? "nav-history" : "nav-dashboard");
      window.expect(page == "dashboard" ? "view-history" : "view-dashboard");
    }
    window.click("nav-" + page);
    window.expect("view-" + page);
    // The view and the sidebar mark are both awaited, since the next call of show decides by that
    // mark.
    window.expect("nav-" + page, Json{{"current", "page"}});
  }

  // Dictations as the core stores them, written through the core's own
  // store into the application's database; their ids, oldest first.
  std::vector<std::string> seed_history(const std::vector<Dictation>& dictations) {
    // An entry that cannot be created is reported and left out, so callers compare the number of
    // ids before they index them.
    std::vector<std::string> ids;
    Db db;
    auto opened = db.init(config_dir());
    EXPECT_TRUE(opened) << opened.error();
    auto pool = db.pool();
    if (!pool) {
      ADD_FAILURE() << pool.error();
      return ids;
    }
    // Entries are stored in the order given, and the ids come back in that same order. The tests
    // list the oldest first, so the last id is the newest.
    for (const auto& dictation : dictations) {
      HistoryEntry draft;
      draft.text = dictation.text;
      draft.engine = "local";
      draft.model = kModel;
      draft.duration_ms = dictation.duration_ms;
      draft.injected = dictation.injected;
      auto entry = new_history_entry(draft);
      EXPECT_TRUE(entry) << entry.error();
      if (!entry) continue;
      // Replaces the creation time with the wanted age before storing; the id stays the one the
      // entry was created with.
      entry->created_at = rfc3339_ago(dictation.ago);
      auto stored = insert_history(**pool, *entry);
      EXPECT_TRUE(stored) << stored.error();
      ids.push_back(entry->id);
    }
    return ids;
  }

  // Static because the test framework builds a new fixture object for each test, while these have
  // to outlive it.
  inline static std::unique_ptr<AppHome> files_;
  inline static std::unique_ptr<ModelHost> models_;
  inline static std::unique_ptr<MockHollowpeak> hollowpeak_;
  inline static std::unique_ptr<LaunchedApp> launched_;
  std::optional<X11Probe> x11_;
  std::optional<Keyboard> keyboard_;
};

// Each text has six words, the line break in the third counting as a gap, so the expected lines
// differ in age, length and injection and not in word count. 61000 ms is there to cross the minute
// and reads "1m 1s".
const std::vector<Dictation> kDictations = {
    {"Ship the quarterly report on Friday", 4200, true, std::chrono::hours(3)},
    {"Remind me to water the plants", 2500, false, std::chrono::minutes(5)},
    {"Quarterly numbers look\nbetter than expected", 61000, true, std::chrono::seconds(5)},
};

// The desktop's window manager keeps the default Alt+Space for itself (as
// GNOME, KDE and openbox do): the dashboard and Settings say the shortcut is
// not active, and why, until one that is free is bound. First of the suite,
// while the default is still the saved shortcut.
TEST_F(Journeys, AShortcutTheDesktopKeepsIsShownAsNotActiveUntilAFreeOneIsBound) {
  Json status = core_call(app(), "get_shortcut_status");
  // Fatal, because the texts checked below all name the default shortcut.
  ASSERT_EQ(member(status, "binding"), "Alt+Space") << json::dump(status);
  EXPECT_EQ(member(status, "active"), false);
  EXPECT_EQ(member(status, "error"), "the shortcut Alt+Space is already taken by another application");

  show("dashboard");
  Page window = main();
  window.expect("dashboard-shortcut-notice-reason",
                Json{{"text", "the shortcut Alt+Space is already taken by another application"}});
  window.expect("dashboard-shortcut-notice-title", Json{{"textIncludes", "is not active"}});
  window.expect_absent("dashboard-hotkey");  // no "Hold Alt+Space" while it does not work
  screenshot(app(), "main", "dashboard-shortcut-not-active");

  window.click("dashboard-choose-shortcut");
  window.expect("view-settings");
  window.expect("settings-shortcut-notice-reason",
                Json{{"text", "the shortcut Alt+Space is already taken by another application"}});
  // Three waits on one element, as each condition carries a single piece of text to look for.
  window.expect("settings-desktop-bindings", Json{{"textIncludes", "bindsym --release <keys> exec murmurly-ctl release"}});
  window.expect("settings-desktop-bindings", Json{{"textIncludes", "bindr = MODS, KEY, exec, murmurly-ctl release"}});
  window.expect("settings-desktop-bindings", Json{{"textIncludes", "murmurly-ctl toggle"}});
  // Beside it, how dictations are typed: XTEST on this X11 desktop.
  window.expect("settings-typing-backend", Json{{"text", "Typing into other applications: through XTEST (X11 windows)"}});
  screenshot(app(), "main", "settings-shortcut-not-active");

  // A free one, pressed into the shortcut control (not one a later test presses there).
  focus_main_window(app(), *x11_);
  window.click("settings-hotkey");
  // Keys pressed before the control listens would not be recorded as a shortcut, so this wait has
  // to stand between the click and the chord.
  window.expect("settings-hotkey", Json{{"data", Json{{"listening", "true"}}}});
  ASSERT_TRUE(keyboard_->chord({"Control_L", "Shift_L", "j"}));
  // Both conditions sit in one wait, so they have to hold in the same reading: no longer
  // listening, and showing the new shortcut.
  window.expect("settings-hotkey", Json{{"data", Json{{"listening", "false"}}}, {"text", "Ctrl+Shift+J"}});
  window.expect_absent("settings-shortcut-notice");
  window.expect_absent("settings-desktop-bindings");
  show("dashboard");
  window.expect("dashboard-hotkey", Json{{"text", "Ctrl+Shift+J"}});
  window.expect_absent("dashboard-shortcut-notice");
  // The page and the core are asked separately; this shows that the shortcut is really registered
  // and not just displayed.
  EXPECT_EQ(member(core_call(app(), "get_shortcut_status"), "active"), true);
}

TEST_F(Journeys, DashboardShowsTheFiguresAndTheNewestDictations) {
  // The exact figures below hold just for an empty history, and earlier tests may have left
  // dictations.
  core_call(app(), "clear_history");
  const auto ids = seed_history(kDictations);
  ASSERT_EQ(ids.size(), kDictations.size());
  show("dashboard");
  Page window = main();

  Json summary = core_call(app(), "summary");
  ASSERT_TRUE(summary.is_object());
  window.expect("stat-transcriptions", Json{{"text", "3"}});
  // Words and speed are compared with the core's own summary, so this checks that the page shows
  // them as the core counts them. The fallback of -1 makes a missing field show up as a mismatch.
  window.expect("stat-words", Json{{"text", std::to_string(summary.value("totalWords", -1))}});
  window.expect("stat-wpm", Json{{"text", fmt::format("{:.1f}", summary.value("wordsPerMinute", -1.0))}});
  window.expect("dashboard-hotkey");
  // The line names ggml-base.en although the dictations were stored with kModel, so it is not
  // taken from the history.
  window.expect("dashboard-engine-line", Json{{"text", "Local engine • ggml-base.en"}});

  // all reads once without waiting, so the list has to be on the page first.
  window.expect("recent-list");
  Json recent = window.all("recent-entry");
  ASSERT_EQ(recent.size(), 3u) << json::dump(recent);
  // Newest first.
  EXPECT_EQ(recent[0]["data"]["id"], ids[2]);
  EXPECT_EQ(recent[1]["data"]["id"], ids[1]);
  EXPECT_EQ(recent[2]["data"]["id"], ids[0]);
  Json meta = window.all("recent-entry-meta");
  ASSERT_EQ(meta.size(), 3u);
  // Five seconds old still reads "just now"; the dictations have to be seeded shortly before this
  // for the text to hold.
  EXPECT_EQ(meta[0]["text"], "just now•6 words•Local");
  EXPECT_EQ(meta[1]["text"], "5m ago•6 words•Local");
  EXPECT_EQ(meta[2]["text"], "3h ago•6 words•Local");
  screenshot(app(), "main", "dashboard");

  window.click("dashboard-view-all");
  window.expect("view-history");
  window.expect("nav-history", Json{{"current", "page"}});
}

// Words per UTC date for today and the six dates before it: days without a
// dictation are there, flat, and the date summary adds before the seven is not.
TEST_F(Journeys, TheWeekChartShowsWordsPerDayWithTheEmptyDays) {
  using namespace std::chrono;
  // Days are cut at midnight UTC, the same boundary the chart uses, so the local time zone plays
  // no part.
  const auto today = floor<days>(system_clock::now());
  // A minute into the UTC date `back` days ago; a second ago for today.
  const auto on_day = [&](int back) {
    // At 10:00 UTC, two days back gives 48 h + 10 h - 1 min = 57 h 59 min, which lands on 00:01 of
    // that date. Today uses one second instead, since 00:01 may still lie ahead just after
    // midnight.
    return back == 0 ? seconds(1) : duration_cast<seconds>(system_clock::now() - (today - days(back) + minutes(1)));
  };
  // The nine and seven day old entries lie outside the seven bars on purpose, and the two pairs on
  // one day check that words are added up.
  const std::vector<Dictation> week = {
      {"Nine days ago is outside the chart", 3000, true, on_day(9)},
      {"Seven days ago summary still counts but the chart does not", 3000, true, on_day(7)},
      {"Five days ago one", 3000, true, on_day(5)},
      {"Five days ago two more words", 3000, true, on_day(5)},
      {"Two days ago", 3000, true, on_day(2)},
      {"Today a dictation of six words", 3000, true, on_day(0)},
      {"And another", 3000, true, on_day(0)},
  };
  // Keyed by days back, with words first and dictations second. Five days ago has 4 + 6 = 10 words
  // in 2, two days ago 3 in 1, and today 6 + 2 = 8 in 2; days left out of the map count as zero.
  const std::map<int, std::pair<int, int>> words_and_count = {{5, {10, 2}}, {2, {3, 1}}, {0, {8, 2}}};
  core_call(app(), "clear_history");
  ASSERT_EQ(seed_history(week).size(), week.size());
  show("dashboard");
  Page window = main();
  // The total counts all seven dictations, including the two the chart leaves out, and its arrival
  // shows that the dashboard has loaded them.
  window.expect("stat-transcriptions", Json{{"text", "7"}});

  Json bars = window.all("week-day");
  ASSERT_EQ(bars.size(), 7u) << json::dump(bars);
  for (int back = 6; back >= 0; --back) {
    // Bars run from the oldest day to today: six days back is index 0 and today is index 6.
    const Json& bar = bars[static_cast<std::size_t>(6 - back)];
    const auto [words, count] = words_and_count.contains(back) ? words_and_count.at(back) : std::pair{0, 0};
    const std::string day = fmt::format("{:%Y-%m-%d}", sys_days(today - days(back)));
    EXPECT_EQ(bar["data"]["day"], day) << back << " days ago";
    EXPECT_EQ(bar["data"]["words"], std::to_string(words)) << day;
    EXPECT_EQ(bar["data"]["count"], std::to_string(count)) << day;
    // The ending changes with the counts: five days ago reads ": 10 words in 2 dictations", two
    // days ago ": 3 words in 1 dictation", and an empty day ": no dictations".
    const std::string said = count == 0 ? ": no dictations"
                                        : fmt::format(": {} word{} in {} dictation{}", words, words == 1 ? "" : "s",
                                                      count, count == 1 ? "" : "s");
    // Just the end of the label is compared, as it begins with text this test does not fix.
    EXPECT_TRUE(member(bar, "label").get<std::string>().ends_with(said)) << json::dump(bar);
  }
  EXPECT_TRUE(bars[6]["text"].get<std::string>().ends_with("Today")) << json::dump(bars[6]);
  screenshot(app(), "main", "dashboard-week");
}

TEST_F(Journeys, HistoryIsSearchedCopiedDeletedAndCleared) {
  core_call(app(), "clear_history");
  const auto ids = seed_history(kDictations);
  ASSERT_EQ(ids.size(), kDictations.size());
  show("history");
  Page window = main();
  window.expect("history-list");
  ASSERT_EQ(window.all("history-entry").size(), 3u);
  Json meta = window.all("history-entry-meta");
  ASSERT_EQ(meta.size(), 3u);
  // The last part appears for injected dictations alone: the second row, stored with injected
  // false, ends at "Local". Lengths under a minute keep a decimal, so 2500 ms reads "2.5s".
  EXPECT_EQ(meta[0]["text"], "just now•6 words•1m 1s•Local•injected");
  EXPECT_EQ(meta[1]["text"], "5m ago•6 words•2.5s•Local");
  screenshot(app(), "main", "history");

  // Searching ignores case and reads beyond the first line.
  struct Search {
    std::string text;
    std::vector<std::string> shown;
    std::string empty_line;
  };
  // Expected ids are newest first, as on the page. "QUARTERLY" matches one text in lower case and
  // one with a capital, and "than expected" stands on the second line of its text. The empty
  // search comes last and brings all rows back for the steps that follow.
  const std::vector<Search> searches = {
      {"QUARTERLY", {ids[2], ids[0]}, ""},
      {"than expected", {ids[2]}, ""},
      {"zebra", {}, "No matches for that search."},
      {"", {ids[2], ids[1], ids[0]}, ""},
  };
  focus_main_window(app(), *x11_);
  for (const auto& search : searches) {
    SCOPED_TRACE("search: " + search.text);
    window.type_into("history-search", search.text, *keyboard_);
    if (search.shown.empty()) {
      window.expect("history-empty", Json{{"text", search.empty_line}});
      continue;
    }
    std::vector<std::string> shown;
    // The list follows the typing with a delay, so it is read until it matches. The result is not
    // checked here because the comparison below prints both lists when they differ.
    X11Probe::eventually([&] {
      shown.clear();
      for (const auto& row : window.all("history-entry")) shown.push_back(row["data"].value("id", ""));
      return shown == search.shown;
    });
    EXPECT_EQ(shown, search.shown);
  }
  window.blur();

  // Copy puts the stored text on the system clipboard.
  window.click("history-copy-" + ids[2]);
  window.expect_toast("ok", "Copied to clipboard");
  auto clipboard = x11_->clipboard_text();
  ASSERT_TRUE(clipboard) << clipboard.error();
  // The clipboard must hold the whole text with its line break, not the line shown in the row.
  EXPECT_EQ(*clipboard, kDictations[2].text);

  window.click("history-delete-" + ids[1]);
  // Waits for the row to go before counting, since all would otherwise read the list too early.
  window.expect_absent("history-delete-" + ids[1]);
  EXPECT_EQ(window.all("history-entry").size(), 2u);
  // The page could drop a row without the store doing so, hence the second count from the core.
  EXPECT_EQ(core_call(app(), "list_history", Json{{"limit", 10}}).size(), 2u);

  // Clear all asks first.
  struct Answer {
    const char* key;
    std::size_t rows_after;
  };
  // Escape has to come first: it must leave the two remaining rows, which Return then removes.
  for (const auto& [key, rows_after] : {Answer{"Escape", 2}, Answer{"Return", 0}}) {
    SCOPED_TRACE(key);
    window.dismiss_toast();
    // The dialog keeps the page from answering, so a plain click would wait for a reply that
    // cannot come.
    window.click_later("history-clear-all");
    answer_dialog(home().control_socket(), *keyboard_, key);
    // A failed assertion in answer_dialog returns from that function alone, so the loop is ended
    // here.
    ASSERT_FALSE(HasFatalFailure());
    if (rows_after == 0) {
      window.expect("history-empty", Json{{"text", "No history yet."}});
    } else {
      // A refusal changes nothing that could be waited for; the pause gives a wrong deletion time
      // to show before the rows are counted.
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(window.all("history-entry").size(), rows_after);
    }
    EXPECT_EQ(core_call(app(), "list_history", Json{{"limit", 10}}).size(), rows_after);
  }
}

TEST_F(Journeys, DictionaryRuleIsAddedDisabledAndDeleted) {
  // Rules carry over from earlier runs of the application, and the counts below need an empty
  // dictionary.
  for (const auto& entry : core_call(app(), "list_entries")) {
    core_call(app(), "delete_entry", Json{{"id", entry["id"]}});
  }
  show("dictionary");
  Page window = main();
  window.expect("dict-empty", Json{{"text", "No dictionary entries yet. Add one above."}});
  focus_main_window(app(), *x11_);

  // A replacement of only spaces is refused before anything is stored.
  window.type_into("dict-spoken", "use effect", *keyboard_);
  // type_into ends when the field holds exactly the three spaces, so the refusal is known to
  // concern spaces and not an untouched field.
  window.type_into("dict-replacement", "   ", *keyboard_);
  window.click("dict-add");
  window.expect_toast("error", "Both fields are required.");
  EXPECT_TRUE(core_call(app(), "list_entries").empty());

  // The spoken field is not typed again: the refused attempt must have kept "use effect", or the
  // stored rule below would differ.
  window.type_into("dict-replacement", "useEffect", *keyboard_);
  window.click("dict-case-sensitive");
  window.expect("dict-case-sensitive", Json{{"checked", true}});
  window.click("dict-add");
  window.expect("dict-list");
  // The emptied fields and the cleared box show that the form was reset after the rule was added.
  window.expect("dict-spoken", Json{{"value", ""}});
  window.expect("dict-replacement", Json{{"value", ""}});
  window.expect("dict-case-sensitive", Json{{"checked", false}});

  Json entries = core_call(app(), "list_entries");
  ASSERT_EQ(entries.size(), 1u) << json::dump(entries);
  // The switch and the delete button carry the rule's id in their test ids, so it is needed from
  // here on.
  const std::string id = entries[0].value("id", "");
  EXPECT_EQ(entries[0]["spoken"], "use effect");
  EXPECT_EQ(entries[0]["replacement"], "useEffect");
  EXPECT_EQ(entries[0]["caseSensitive"], true);
  EXPECT_EQ(entries[0]["enabled"], true);
  window.expect("dict-entry-spoken", Json{{"text", "\"use effect\""}});
  window.expect("dict-entry-replacement", Json{{"text", "→ useEffect"}});
  window.expect("dict-enabled-" + id, Json{{"checked", true}});
  screenshot(app(), "main", "dictionary");

  window.click("dict-enabled-" + id);
  window.expect("dict-enabled-" + id, Json{{"checked", false}});
  // The box on the page can change before the core has stored it, so the core is polled as well.
  // The checks below read the rule again and report what differs.
  X11Probe::eventually([&] {
    Json now = core_call(app(), "list_entries");
    return now.is_array() && now.size() == 1 && member(now[0], "enabled") == false;
  });
  Json disabled = core_call(app(), "list_entries");
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0]["enabled"], false);
  EXPECT_EQ(disabled[0]["caseSensitive"], true) << "only enabled changes";
  EXPECT_EQ(disabled[0]["spoken"], "use effect");

  window.click("dict-delete-" + id);
  window.expect("dict-empty");
  EXPECT_TRUE(core_call(app(), "list_entries").empty());
}

// One press of the control with the state expected afterwards. A rejected press names the binding
// that was in force before it.
struct ShortcutCase {
  const char* what;
  std::vector<std::string> keys;  // pressed in this order
  const char* binding_after;
  const char* error_toast;  // empty when accepted
};

TEST_F(Journeys, HotkeyControlBindsAPressedShortcutAndRejectsABadKey) {
  show("settings");
  Page window = main();
  // The order matters: the second case expects Ctrl+Shift+S to survive a rejected key, and the
  // first case is what bound it.
  const std::vector<ShortcutCase> cases = {
      {"modifiers are named in a fixed order, not the order pressed", {"Shift_L", "Control_L", "s"}, "Ctrl+Shift+S", ""},
      {"a key the shortcut grammar has no word for", {"Control_L", "semicolon"}, "Ctrl+Shift+S",
       "Hotkey not accepted: unsupported key: ;"},
  };
  for (const auto& shortcut : cases) {
    SCOPED_TRACE(shortcut.what);
    window.dismiss_toast();
    focus_main_window(app(), *x11_);
    window.click("settings-hotkey");
    window.expect("settings-hotkey", Json{{"data", Json{{"listening", "true"}}}, {"text", "Press a key…"}});
    // A modifier alone only arms; the control keeps listening.
    ASSERT_TRUE(keyboard_->chord({"Shift_L"}));
    // Gives a wrong end of listening time to show, as the right behaviour is that nothing changes.
    std::this_thread::sleep_for(300ms);
    // With no patience the page is read as it stands, so the control has to be listening now and
    // not merely at some later moment.
    window.expect("settings-hotkey", Json{{"data", Json{{"listening", "true"}}}}, 0ms);

    ASSERT_TRUE(keyboard_->chord(shortcut.keys));
    // The first character tells whether a toast is expected; for an empty text it is the
    // terminating zero and the wait is skipped.
    if (*shortcut.error_toast) window.expect_toast("error", shortcut.error_toast);
    window.expect("settings-hotkey", Json{{"data", Json{{"listening", "false"}}}, {"text", shortcut.binding_after}});
    window.expect("sidebar-hotkey", Json{{"text", shortcut.binding_after}});
    // The label could change without the core following, so the binding in force is read from the
    // core too.
    EXPECT_EQ(member(core_call(app(), "get_binding"), "binding"), shortcut.binding_after);
  }
  screenshot(app(), "main", "settings");
}

TEST_F(Journeys, SettingsChangedInQuickSuccessionAreAllKept) {
  show("settings");
  Page window = main();
  // A shortcut this desktop lets the application have, so that changing
  // the mode (which registers it again) can succeed.
  focus_main_window(app(), *x11_);
  window.click("settings-hotkey");
  window.expect("settings-hotkey", Json{{"data", Json{{"listening", "true"}}}});
  ASSERT_TRUE(keyboard_->chord({"Control_L", "Shift_L", "s"}));
  window.expect("settings-hotkey", Json{{"text", "Ctrl+Shift+S"}});
  // Remembers the starting value, so the test works whether automatic injection was on or off, and
  // can put it back.
  const bool injecting = member(window.expect("settings-auto-inject"), "checked") == true;

  // The second change is made while the first is still on its way; each
  // saves a whole record, and neither may put the other back.
  window.choose("settings-hotkey-mode", "toggle");
  // No wait stands between this and the change above, because a wait would let the first save
  // finish and hide a lost update.
  window.click("settings-auto-inject");
  Json saved;
  // Waits for one reading that holds both changes; if each save undid the other, no such reading
  // would last.
  EXPECT_TRUE(X11Probe::eventually(
      [&] {
        saved = core_call(app(), "get_settings");
        return member(saved, "hotkeyMode") == "toggle" && member(saved, "autoInject") == !injecting;
      },
      kPatience))
      << json::dump(saved);
  std::this_thread::sleep_for(1s);  // nothing late overwrites them
  saved = core_call(app(), "get_settings");
  EXPECT_EQ(member(saved, "hotkeyMode"), "toggle");
  EXPECT_EQ(member(saved, "autoInject"), !injecting);
  // The mode is kept with the registered shortcut as well as in the settings, and both have to
  // agree.
  EXPECT_EQ(member(core_call(app(), "get_binding"), "mode"), "toggle");
  window.expect("settings-hotkey-mode", Json{{"value", "toggle"}});
  window.expect("settings-auto-inject", Json{{"checked", !injecting}});

  // Back as they were, for the journeys after this one.
  window.choose("settings-hotkey-mode", "ptt");
  // A second click turns the switch back to its starting value, and the wait below makes sure both
  // are stored before the next test begins.
  window.click("settings-auto-inject");
  EXPECT_TRUE(X11Probe::eventually(
      [&] {
        saved = core_call(app(), "get_settings");
        return member(saved, "hotkeyMode") == "ptt" && member(saved, "autoInject") == injecting;
      },
      kPatience))
      << json::dump(saved);
}

TEST_F(Journeys, ModelDownloadShowsProgressCancelsAndInstalls) {
  const fs::path models_dir = config_dir() / "models";
  const fs::path installed = models_dir / fmt::format("{}.bin", kModel);
  const fs::path partial = models_dir / fmt::format("{}.bin.part", kModel);
  std::error_code ignored;
  // Removes what an earlier test may have installed; a file that is not there is no error.
  fs::remove(installed, ignored);
  show("models");
  Page window = main();
  const std::string row = fmt::format("model-row-{}", kModel);
  window.expect(row, Json{{"data", Json{{"state", "available"}}}});
  window.expect(fmt::format("model-size-{}", kModel), Json{{"text", "75 MB"}});
  EXPECT_EQ(window.all("model-list").size(), 1u);

  // Has to be set before the click, because the server reads it when the request arrives.
  models_->set_slow(true);
  window.click(fmt::format("model-download-{}", kModel));
  window.expect(row, Json{{"data", Json{{"state", "downloading"}}}});
  double percent = 0;
  // The bar may not exist yet, in which case peek gives null and the percentage counts as 0.
  // Polling goes on until the first progress is seen.
  X11Probe::eventually(
      [&] {
        Json bar = window.peek(fmt::format("model-progress-{}", kModel));
        percent = bar.is_object() ? std::stod(bar["data"].value("percent", "0")) : 0;
        return percent > 0;
      },
      kPatience);
  EXPECT_GT(percent, 0.0);
  // Less than 100 shows the download is still running, so the cancel below has something to stop.
  EXPECT_LT(percent, 100.0);
  window.expect(fmt::format("model-cancel-{}", kModel), Json{{"textIncludes", "% — Cancel"}});
  screenshot(app(), "main", "models-downloading");

  window.click(fmt::format("model-cancel-{}", kModel));
  window.expect_toast("error", "cancelled");
  window.expect(row, Json{{"data", Json{{"state", "available"}}}});
  window.expect(fmt::format("model-download-{}", kModel));
  // The file goes when the core notices the cancel, which may be after the page has already
  // changed, so its absence is awaited.
  EXPECT_TRUE(X11Probe::eventually([&] { return !fs::exists(partial); }, kPatience)) << "the partial file stayed";
  EXPECT_FALSE(fs::exists(installed));

  models_->set_slow(false);
  // Clears the "cancelled" toast, which belongs to the first attempt.
  window.dismiss_toast();
  window.click(fmt::format("model-download-{}", kModel));
  // Allows 60 s, twice the usual patience, for the whole body to arrive and be installed.
  window.expect(row, Json{{"data", Json{{"state", "installed"}}}}, 2 * kPatience);
  window.expect(fmt::format("model-installed-{}", kModel), Json{{"text", "Installed"}});
  EXPECT_EQ(read_bytes(installed), models_->body()) << "the installed file is the served model";
  // The partial file must be gone once the model is in place, leaving one copy in the folder.
  EXPECT_FALSE(fs::exists(partial));
  Json listed = core_call(app(), "list_models");
  for (const auto& model : listed) {
    if (model["name"] == kModel) {
      EXPECT_EQ(model["installed"], true);
    }
  }
  screenshot(app(), "main", "models");

  // Leaves the model uninstalled, as it was at the start, so the freed row can be used again.
  window.click(fmt::format("model-delete-{}", kModel));
  window.expect(row, Json{{"data", Json{{"state", "available"}}}});
  EXPECT_FALSE(fs::exists(installed));
}

// Runs the chooser three times: dismissed, with a good file and with a broken one. The order
// counts, as the last part needs the installed model of the second to show that a refused import
// leaves it alone.
TEST_F(Journeys, ModelIsImportedFromAFileChosenInTheDesktopsChooser) {
  // The chooser makes and drops short-lived windows while the probe looks.
  ToleratingVanishedWindows vanishing_windows;
  const fs::path installed = config_dir() / "models" / fmt::format("{}.bin", kModel);
  std::error_code ignored;
  fs::remove(installed, ignored);
  show("models");
  Page window = main();
  const std::string row = fmt::format("model-row-{}", kModel);
  const std::string import_button = fmt::format("model-import-{}", kModel);
  const std::string chooser_title = "Import Tiny \u2014 English";
  window.expect(row, Json{{"data", Json{{"state", "available"}}}});
  window.expect(import_button, Json{{"textIncludes", "Import file\u2026"}});

  // Opens the chooser and waits until it has the keyboard.
  auto open_chooser = [&] {
    // The chooser takes the focus from the main window each time, so it is given back before the
    // button is clicked.
    focus_main_window(app(), *x11_);
    window.click(import_button);
    ASSERT_TRUE(X11Probe::eventually([&] { return x11_->any_viewable_titled(chooser_title); }, kPatience))
        << "no file chooser titled " << chooser_title;
    auto chooser = x11_->windows_titled(chooser_title);
    ASSERT_FALSE(chooser.empty());
    // More than one window can carry the title, so the active window is compared with each of them
    // on every pass. When none matches, the first one found is activated and the look is repeated.
    X11Probe::eventually(
        [&] {
          for (auto id : x11_->windows_titled(chooser_title))
            if (x11_->active_window() == id) return true;
          x11_->activate(chooser.front());
          return false;
        },
        kPatience);
  };
  // Types the path into the chooser's location field, as a person does.
  auto choose = [&](const fs::path& path) {
    open_chooser();
    // An assertion inside a lambda returns from that lambda alone; this stops the path from being
    // typed into whatever window has the focus.
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(keyboard_->chord({"Control_L", "l"}));
    // The pauses let the location field open and take in the path, neither of which the probe can
    // see.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(keyboard_->type(path.string()));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(keyboard_->chord({"Return"}));
    EXPECT_TRUE(X11Probe::eventually([&] { return !x11_->any_viewable_titled(chooser_title); }, kPatience))
        << "the chooser stayed open";
  };

  // Dismissed: nothing happens.
  open_chooser();
  ASSERT_FALSE(HasFatalFailure());
  screenshot(app(), "main", "models-import-chooser");
  ASSERT_TRUE(keyboard_->chord({"Escape"}));
  EXPECT_TRUE(X11Probe::eventually([&] { return !x11_->any_viewable_titled(chooser_title); }, kPatience));
  // The button has to be usable again after the dismissal, or the next import could not be
  // started.
  window.expect(import_button, Json{{"disabled", false}});
  window.expect(row, Json{{"data", Json{{"state", "available"}}}});
  EXPECT_FALSE(fs::exists(installed));

  // A good copy is installed.
  choose(model_copy());
  ASSERT_FALSE(HasFatalFailure());
  window.expect(row, Json{{"data", Json{{"state", "installed"}}}}, 2 * kPatience);
  // The served body was read from this same copy, so equal bytes mean that the import changed
  // nothing.
  EXPECT_EQ(read_bytes(installed), models_->body());
  screenshot(app(), "main", "models-imported");

  // A file that is no model is refused with the core's text, and the
  // installed model stays.
  window.dismiss_toast();
  const fs::path broken = files_->root() / "broken.bin";
  choose(broken);
  ASSERT_FALSE(HasFatalFailure());
  window.expect_toast("error", fmt::format("cannot import {}: not a whisper.cpp model file", broken.string()));
  window.expect(row, Json{{"data", Json{{"state", "installed"}}}});
  // Compares the content and not just the presence, so a refused file that overwrote the model
  // would be noticed.
  EXPECT_EQ(read_bytes(installed), models_->body());

  window.dismiss_toast();
  window.click(fmt::format("model-delete-{}", kModel));
  window.expect(row, Json{{"data", Json{{"state", "available"}}}});
}

TEST_F(Journeys, SignInAgainstTheServiceAndSignOut) {
  // The answer is set before the page can ask, so that the first attempt meets a refusal.
  hollowpeak_->answer("/v1/auth/me", {401, R"({"error":"invalid key"})"});
  // The core may still hold a key from before, and the card is expected to start unverified.
  core_call(app(), "clear_api_key");
  show("account");
  Page window = main();
  window.expect("account-card", Json{{"data", Json{{"verified", "false"}}}});
  window.expect("account-sign-in", Json{{"disabled", true}});
  screenshot(app(), "main", "account-signed-out");
  focus_main_window(app(), *x11_);
  window.type_into("account-key", "   ", *keyboard_);
  // Read at once, because the button was disabled already and must not have been enabled by a key
  // made of spaces.
  window.expect("account-sign-in", Json{{"disabled", true}}, 0ms);

  const std::string key = "hp_live_journey_0123456789";
  window.type_into("account-key", key, *keyboard_);
  window.click("account-sign-in");
  window.expect_toast("error", "Auth check failed: HTTP 401 Unauthorized");
  // The refused key stays in the field, and the second attempt below depends on it: it clicks
  // again without typing.
  window.expect("account-key", Json{{"value", key}});
  window.expect("account-card", Json{{"data", Json{{"verified", "false"}}}});

  hollowpeak_->answer("/v1/auth/me", {200, R"({"email":"ada@example.com","plan":"pro"})"});
  window.dismiss_toast();
  window.click("account-sign-in");
  window.expect("account-email", Json{{"text", "ada@example.com"}});
  window.expect_toast("ok", "Signed in");
  window.expect("account-card", Json{{"data", Json{{"verified", "true"}}}});
  // The list also holds the refused attempt, so the last request is the one that belongs to the
  // successful sign-in.
  const auto requests = hollowpeak_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, "/v1/auth/me");
  EXPECT_EQ(requests.back().header("Authorization"), "Bearer " + key);
  screenshot(app(), "main", "account-signed-in");

  window.click("account-sign-out");
  window.expect("account-card", Json{{"data", Json{{"verified", "false"}}}});
  window.expect("account-key", Json{{"value", ""}});
  EXPECT_EQ(member(core_call(app(), "auth_status"), "configured"), false);
  // Signing out must leave the main layout in place and not lead back to onboarding, so it is
  // checked as the page stands.
  window.expect("layout-main", Json::object(), 0ms);
}

TEST_F(Journeys, HoldingTheHotkeyShowsListeningWithAnimatedBars) {
  Json binding = core_call(app(), "get_binding");
  ASSERT_TRUE(member(binding, "binding").is_string());
  // Holding and releasing marks the start and end of a recording in "ptt" mode, so another mode is
  // changed first while the shortcut itself is kept.
  if (member(binding, "mode") != "ptt") {
    binding = core_call(app(), "set_binding", Json{{"binding", binding["binding"]}, {"mode", "ptt"}});
    ASSERT_TRUE(member(binding, "binding").is_string());
  }
  // Derived from the shortcut in force, so the test does not depend on which one an earlier test
  // bound.
  const auto keys = keys_of(binding["binding"].get<std::string>());
  show("dashboard");
  Page window = main();
  window.expect("dashboard-try-now", Json{{"text", "Try now"}, {"disabled", false}});
  focus_main_window(app(), *x11_);
  // An overlay that cannot be read counts as an empty object; the lookups below then fall back to
  // their defaults and the polling goes on.
  auto overlay = [&] {
    auto drawn = app().overlay();
    return drawn ? std::move(*drawn) : Json::object();
  };

  // The keys stay down until the release below, so everything in between is seen while recording.
  ASSERT_TRUE(keyboard_->press(keys));
  EXPECT_TRUE(X11Probe::eventually([&] { return overlay().value("line", "") == "Listening"; }, kPatience));
  EXPECT_TRUE(X11Probe::eventually([&] { return x11_->any_viewable_titled("Murmurly Capture"); }, kPatience));
  window.expect("titlebar-capture", Json{{"textIncludes", "Listening"}});
  // The test button stays off while a hotkey dictation records.
  window.expect("dashboard-try-now", Json{{"disabled", true}, {"textIncludes", "Listening…"}});
  // The overlay's bars as drawn, every 45 ms.
  std::vector<Json> frames;
  // Fourteen readings 45 ms apart cover at least 630 ms, enough to catch the bars in several
  // positions.
  for (int frame = 0; frame < 14; ++frame) {
    frames.push_back(overlay());
    std::this_thread::sleep_for(45ms);
  }
  ASSERT_TRUE(app().control().overlay_snapshot(screenshot_dir() / "overlay-listening.png"));
  screenshot(app(), "main", "dashboard-listening");
  ASSERT_TRUE(keyboard_->release(keys));

  std::set<int> ticks;
  for (const auto& frame : frames) {
    // Frames in another state draw their bars differently and would not fit the pattern checked
    // below.
    if (frame.value("state", "") != "recording") continue;
    SCOPED_TRACE(json::dump(frame));
    const auto heights = frame["heights"].get<std::vector<double>>();
    const auto tones = frame["tones"].get<std::vector<std::string>>();
    ASSERT_EQ(heights.size(), 5u);
    ASSERT_EQ(tones.size(), 5u);
    // Each frame shows the five heights 6..22 once, rotated by the tick; the
    // bars up to the tick are lit.
    const int tick = static_cast<int>((heights[0] - 6) / 4);
    for (int i = 0; i < 5; ++i) {
      // With a first height of 14 the tick is (14 - 6) / 4 = 2, so the bars must be 14, 18, 22, 6
      // and 10, and the first three lit.
      EXPECT_DOUBLE_EQ(heights[i], 6 + ((i + tick) % 5) * 4) << "bar " << i;
      EXPECT_EQ(tones[i], i <= tick ? "accent" : "line-strong") << "bar " << i;
    }
    ticks.insert(tick);
  }
  // Bars that stand still would give a single tick, however many frames were read.
  EXPECT_GE(ticks.size(), 3u) << "the bars did not move while listening";

  // Released: the recording ends and the overlay leaves "Listening".
  EXPECT_TRUE(X11Probe::eventually([&] { return overlay().value("state", "") != "recording"; }, kPatience));
  window.expect_absent("titlebar-capture");
  // The button comes back once the dictation is over, which also leaves the dashboard ready for
  // use.
  window.expect("dashboard-try-now", Json{{"text", "Try now"}, {"disabled", false}});
}

}  // namespace
}  // namespace murmurly::testing
