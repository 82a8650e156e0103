// Files dropped on the real application's main window from another X client,
// through GTK's own drag-and-drop handling: a recording is transcribed into
// the history, anything else is refused with its reason and stores nothing.
#include <filesystem>
#include <fstream>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "fixtures/subprocess.h"
#include "test_model/test_model.h"
#include "window_test.h"
#include "xdnd_source.h"

namespace murmurly::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the generated model says for every 30 seconds of sound.
constexpr const char* kSpokenText = "dropped on the window";

class AppFileDrop : public FreshAppTest {
 protected:
  std::filesystem::path executable() const override { return MURMURLY_APP; }

  void SetUp() override {
    FreshAppTest::SetUp();
    if (HasFatalFailure()) return;
    // The model of the default settings, written before the start.
    const fs::path models = home().config_home() / "dev.murmurly.app" / "models";
    fs::create_directories(models);
    tools::TestModelSpec model;
    model.phrase = std::string(" ") + kSpokenText;
    auto written = tools::write_test_model(models / "ggml-base.en.bin", model);
    ASSERT_TRUE(written) << written.error();
    auto x11 = X11Probe::open();
    ASSERT_TRUE(x11) << x11.error();
    x11_.emplace(std::move(*x11));
    auto source = XdndSource::open();
    ASSERT_TRUE(source) << source.error();
    source_.emplace(std::move(*source));
    launch();
  }

  // espeak-ng's voice, encoded as Opus in Ogg by ffmpeg: a name with a space
  // and a letter outside ASCII, which the address must carry escaped.
  fs::path recording() {
    const fs::path folder = home().root() / "recordings";
    fs::create_directories(folder);
    const fs::path wav = folder / "speech.wav";
    const fs::path ogg = folder / "talk about ü.ogg";
    auto spoken = run_process({"/usr/bin/espeak-ng", "-w", wav.string(), "A short note about the weather."}, {});
    EXPECT_EQ(spoken.exit_code, 0) << spoken.err;
    auto encoded = run_process({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-i", wav.string(), "-c:a",
                                "libopus", "-b:a", "32k", ogg.string()},
                               {});
    EXPECT_EQ(encoded.exit_code, 0) << encoded.err;
    return ogg;
  }

  // Drops the file in the middle of the main window, as a file manager would.
  DropOutcome drop(const fs::path& file) {
    const auto window = ok_or_fail(app().window_state("main")).value("x11Id", XWindowId{0});
    const auto where = x11_->geometry(window);
    EXPECT_TRUE(where) << "the main window is not on the display";
    if (!where) return {};
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    const std::string address = uri ? uri : "";
    g_free(uri);
    auto outcome = source_->drop(window, where->x + where->width / 2, where->y + where->height / 2, {address});
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome ? *outcome : DropOutcome{};
  }

  // The first "file-transcription" event for `path` that ends its work.
  Json settled_event(const fs::path& path) {
    Json settled;
    X11Probe::eventually(
        [&] {
          auto events = app().control().events_after(0);
          if (!events) return false;
          for (const auto& event : events->list) {
            const Json& payload = event["payload"];
            if (event["name"] != "file-transcription" || payload.value("path", "") != path.string()) continue;
            if (payload.value("state", "") != "transcribing") settled = payload;
          }
          return !settled.is_null();
        },
        60s);
    return settled;
  }

  Json history() {
    Json answer;
    // The database opens once the core has loaded after the first paint.
    X11Probe::eventually(
        [&] {
          answer = ok_or_fail(app().call_core("list_history", Json{{"limit", 50}}));
          return answer.value("ok", false);
        },
        20s);
    return answer.value("value", Json::array());
  }

  std::optional<X11Probe> x11_;
  std::optional<XdndSource> source_;
};

TEST_F(AppFileDrop, ARecordingDroppedOnTheWindowIsTranscribedIntoTheHistory) {
  ASSERT_FALSE(HasFatalFailure());
  const fs::path file = recording();
  ASSERT_TRUE(fs::exists(file));
  ASSERT_EQ(history().size(), 0u);

  const DropOutcome outcome = drop(file);
  EXPECT_TRUE(outcome.accepted) << "the window refused a drag of a file";
  EXPECT_TRUE(outcome.data_asked);
  EXPECT_TRUE(outcome.finished && outcome.succeeded);

  const Json settled = settled_event(file);
  ASSERT_EQ(settled.value("state", ""), "complete") << settled;
  const Json rows = history();
  ASSERT_EQ(rows.size(), 1u) << rows;
  const Json& row = rows[0];
  EXPECT_EQ(row["id"], settled["entryId"]);
  EXPECT_EQ(row["text"], kSpokenText);
  EXPECT_EQ(row["sourceFile"], file.string());
  EXPECT_EQ(row["wordCount"], 4);
  EXPECT_EQ(row["injected"], false) << "a file's transcript is never typed";
  // The recording's own length: espeak-ng says the sentence in about two seconds.
  EXPECT_GT(row["durationMs"].get<int>(), 1000) << row;
  EXPECT_LT(row["durationMs"].get<int>(), 5000) << row;
}

TEST_F(AppFileDrop, SomethingThatIsNotMediaIsRefusedWithItsReasonAndStoresNothing) {
  ASSERT_FALSE(HasFatalFailure());
  const fs::path notes = home().root() / "notes.txt";
  std::ofstream(notes) << "Shopping: bread, milk.\n";

  const DropOutcome outcome = drop(notes);
  EXPECT_TRUE(outcome.accepted && outcome.finished);

  const Json settled = settled_event(notes);
  EXPECT_EQ(settled.value("state", ""), "error") << settled;
  EXPECT_EQ(settled.value("error", ""), "cannot transcribe " + notes.string() + ": it is not an audio or video file");
  EXPECT_EQ(history().size(), 0u);
}

}  // namespace
}  // namespace murmurly::testing
