// Recognition while the user speaks, in the core: a dictation with pauses is
// cut into pieces recognised as they are cut, in order, and the release
// recognises only the tail; the texts join once, then the dictionary, typing
// and history run on the whole. Cancel and failure in the middle, the
// overlay's text event, a short dictation and a missing detector file.
// The cloud engine runs on a stand-in service that answers each upload in
// turn; the local one on a generated test model. The speech is espeak-ng's,
// made once for the suite.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "account/memory_keystore.h"
#include "account/mock_hollowpeak.h"
#include "app/startup.h"
#include "audio/capture_session.h"
#include "audio/fake_audio_backend.h"
#include "engines/local_engine.h"
#include "fixtures/eventually.h"
#include "fixtures/http_server.h"
#include "fixtures/spoken_audio.h"
#include "fixtures/temp_dir.h"
#include "pipeline/live_pieces.h"
#include "pipeline/transcribe.h"
#include "platform/injector.h"
#include "store/dictionary_store.h"
#include "store/history.h"
#include "store/settings.h"
#include "test_model/test_model.h"

namespace murmurly {
namespace {

using namespace std::chrono_literals;

// Answers the n-th upload with the n-th reply; a held reply waits until the
// test lets it go.
class PieceService {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool held = false;
  };

  explicit PieceService(std::vector<Answer> answers)
      : answers_(std::move(answers)), server_([this](const auto& request, auto& connection) {
          handle(request, connection);
        }) {}
  ~PieceService() { let_go(); }

  void let_go() {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }
  std::size_t uploads() {
    std::lock_guard lock(mutex_);
    return uploads_;
  }
  std::string base_url() const { return server_.base_url(); }
  std::vector<testing::HttpRequest> requests() const { return server_.requests(); }

 private:
  void handle(const testing::HttpRequest&, testing::HttpConnection& connection) {
    Answer answer{500, "no answer left"};
    {
      std::unique_lock lock(mutex_);
      if (uploads_ < answers_.size()) answer = answers_[uploads_];
      ++uploads_;
      if (answer.held) changed_.wait(lock, [this] { return let_go_; });
    }
    connection.respond(answer.status, answer.body, "application/json");
  }

  std::vector<Answer> answers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t uploads_ = 0;
  bool let_go_ = false;
  testing::HttpServer server_;
};

class Keyboard final : public platform::TextInjector {
 public:
  Status type_text(std::string_view utf8) override {
    std::lock_guard lock(mutex);
    typed += utf8;
    return {};
  }
  std::string text() {
    std::lock_guard lock(mutex);
    return typed;
  }
  std::mutex mutex;
  std::string typed;
};

PieceService::Answer says(const std::string& text) { return {200, R"({"text":")" + text + R"(","language":"en"})"}; }

class LivePieces : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Three sentences of about 3.5 s, 0.8 s apart: two cuts while speaking,
    // the third sentence is the tail.
    long_dictation_ = new testing::SpokenDictation(testing::sentences_with_pauses(
        {"The quarterly numbers look better than we expected in the spring.",
         "We should plan the next release before the holidays begin this year.",
         "Remember to thank everyone who stayed late to finish the migration."},
        {0.8, 0.8, 0.0}));
    short_dictation_ = new testing::SpokenDictation(testing::sentences_with_pauses({"Call me back later."}, {0.3}));
    // Two sentences, each followed by 1.2 s of silence: room to stop the
    // microphone inside a pause before it is long enough to cut.
    paused_dictation_ = new testing::SpokenDictation(testing::sentences_with_pauses(
        {"The quarterly numbers look better than we expected in the spring.",
         "We should plan the next release before the holidays begin this year."},
        {1.2}));
    // The same with a pause too short to cut after the first (with the
    // speech synthesiser's own silence around it, about half a second).
    interrupted_dictation_ = new testing::SpokenDictation(testing::sentences_with_pauses(
        {"The quarterly numbers look better than we expected in the spring.",
         "We should plan the next release before the holidays begin this year."},
        {0.1, 1.2}));
  }
  static void TearDownTestSuite() {
    delete long_dictation_;
    delete short_dictation_;
    delete paused_dictation_;
    delete interrupted_dictation_;
  }

  void SetUp() override {
    microphone.devices = {{"mic", "Microphone", platform::InputFormat{16000, 1, platform::SampleFormat::f32}}};
    microphone.default_id = "mic";
    app.platform.audio = &microphone;
    app.platform.keys = &keys;
    app.platform.injector = &keyboard;
    ASSERT_TRUE(core.db.init(dir.path()));
    listening = core.events.subscribe([this](const std::string& name, const Json& payload) {
      std::lock_guard lock(mutex);
      if (name == live::kLiveTextEvent) live_texts.push_back(payload.at("text").get<std::string>());
      if (name == "capture") captures.push_back(payload.value("state", std::string()));
    });
  }
  void TearDown() override {
    unsetenv("HOLLOWPEAK_API_BASE");
    unsetenv("MURMURLY_SPEECH_DETECTOR");
    LocalEngine::unload();
  }

  void use_cloud(PieceService& service, const std::function<void(Settings&)>& change = [](Settings&) {}) {
    setenv("HOLLOWPEAK_API_BASE", service.base_url().c_str(), 1);
    Settings s;
    s.engine = "cloud";
    change(s);
    ASSERT_TRUE(update_settings(core.db, s));
  }

  // The microphone hears the dictation as soon as it opens, in blocks of 0.1 s.
  void speak(const testing::SpokenDictation& dictation) {
    std::vector<std::vector<float>> blocks;
    for (std::size_t at = 0; at < dictation.samples.size(); at += 1600)
      blocks.emplace_back(dictation.samples.begin() + static_cast<std::ptrdiff_t>(at),
                          dictation.samples.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(at + 1600, dictation.samples.size())));
    microphone.blocks = std::move(blocks);
  }

  // What the microphone hears next: samples [from, to) of the dictation, in
  // blocks of 0.1 s, delivered while the capture runs.
  void hear(const testing::SpokenDictation& dictation, std::size_t from, std::size_t to) {
    std::vector<std::vector<float>> blocks;
    for (std::size_t at = from; at < to; at += 1600)
      blocks.emplace_back(dictation.samples.begin() + static_cast<std::ptrdiff_t>(at),
                          dictation.samples.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1600, to)));
    microphone.later_blocks = std::move(blocks);
    microphone.deliver_later();
  }

  std::vector<std::string> texts_shown() {
    std::lock_guard lock(mutex);
    return live_texts;
  }
  std::vector<std::string> capture_states() {
    std::lock_guard lock(mutex);
    return captures;
  }
  std::vector<HistoryEntry> history() { return *list_history(**core.db.pool(), std::nullopt); }

  static testing::SpokenDictation* long_dictation_;
  static testing::SpokenDictation* short_dictation_;
  static testing::SpokenDictation* paused_dictation_;
  static testing::SpokenDictation* interrupted_dictation_;

  testing::TempDir dir;
  testing::MemoryKeyStore keys{"test-key"};
  testing::FakeAudioBackend microphone;
  Keyboard keyboard;
  CoreState core;
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {}};
  std::mutex mutex;
  std::vector<std::string> live_texts;
  std::vector<std::string> captures;
  EventBus::Subscription listening;
};

testing::SpokenDictation* LivePieces::long_dictation_ = nullptr;
testing::SpokenDictation* LivePieces::short_dictation_ = nullptr;
testing::SpokenDictation* LivePieces::paused_dictation_ = nullptr;
testing::SpokenDictation* LivePieces::interrupted_dictation_ = nullptr;

// Seconds of audio in an upload's WAV (16-bit mono at 16 kHz, 44-byte header).
double uploaded_seconds(const testing::HttpRequest& request) {
  for (const auto& part : testing::form_parts(request))
    if (part.name == "audio") return double(part.data.size() - 44) / 2.0 / 16000.0;
  return 0;
}

TEST_F(LivePieces, PiecesAreUploadedWhileSpeakingInOrderAndJoinedOnce) {
  PieceService service({says("One."), says("Two,"), says("three.")});
  use_cloud(service);
  ASSERT_TRUE(upsert_entry(**core.db.pool(), {"", "three", "3", false, true, ""}));
  speak(*long_dictation_);

  ASSERT_TRUE(transcribe::start_capture(app));
  // Two pieces go up, and their words are shown, while the user is still speaking.
  ASSERT_TRUE(testing::eventually([&] { return texts_shown().size() == 3; }, 30s));
  EXPECT_EQ(texts_shown(), (std::vector<std::string>{"", "One.", "One. Two,"}));
  EXPECT_EQ(service.uploads(), 2u);

  auto text = transcribe::stop_capture(app);
  ASSERT_TRUE(text) << text.error();
  // Joined with single spaces; the dictionary and typing run once, on the whole.
  EXPECT_EQ(*text, "One. Two, 3.");
  EXPECT_EQ(keyboard.text(), "One. Two, 3.");
  EXPECT_EQ(service.uploads(), 3u);
  EXPECT_EQ(texts_shown(), (std::vector<std::string>{"", "One.", "One. Two,", "One. Two, three.", ""}));
  EXPECT_EQ(capture_states(), (std::vector<std::string>{"recording", "transcribing", "complete"}));

  // Each piece went up once, trimmed to its speech: together less than the
  // recording, none longer than 20 s.
  double uploaded = 0;
  for (const auto& request : service.requests()) {
    const double seconds = uploaded_seconds(request);
    EXPECT_GT(seconds, 2.0);
    EXPECT_LE(seconds, 20.0);
    uploaded += seconds;
  }
  EXPECT_LT(uploaded, double(long_dictation_->samples.size()) / 16000.0);
  EXPECT_GT(uploaded, long_dictation_->speech_seconds());

  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "One. Two, 3.");
  EXPECT_EQ(rows[0].engine, "cloud");
  EXPECT_EQ(rows[0].language, "en");
}

TEST_F(LivePieces, AShortDictationIsRecognisedWholeAtTheRelease) {
  PieceService service({says("Call me back later.")});
  use_cloud(service);
  speak(*short_dictation_);
  ASSERT_TRUE(transcribe::start_capture(app));
  std::this_thread::sleep_for(300ms);  // the follower has read it all
  EXPECT_EQ(service.uploads(), 0u);
  auto text = transcribe::stop_capture(app);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Call me back later.");
  ASSERT_EQ(service.uploads(), 1u);
  EXPECT_EQ(texts_shown(), (std::vector<std::string>{"", ""}));
}

TEST_F(LivePieces, WithoutTheDetectorFileEveryDictationIsRecognisedWhole) {
  setenv("MURMURLY_SPEECH_DETECTOR", "", 1);
  PieceService service({says("All of it.")});
  use_cloud(service);
  speak(*long_dictation_);
  ASSERT_TRUE(transcribe::start_capture(app));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(service.uploads(), 0u);
  auto text = transcribe::stop_capture(app);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "All of it.");
  ASSERT_EQ(service.uploads(), 1u);
  EXPECT_GT(uploaded_seconds(service.requests()[0]), long_dictation_->speech_seconds());
}

TEST_F(LivePieces, WithTheWordsOffPiecesStillGoUpButNoTextIsShown) {
  PieceService service({says("One."), says("Two."), says("Three.")});
  use_cloud(service, [](Settings& s) { s.show_live_text = false; });
  speak(*long_dictation_);
  ASSERT_TRUE(transcribe::start_capture(app));
  ASSERT_TRUE(testing::eventually([&] { return service.uploads() == 2; }, 30s));
  auto text = transcribe::stop_capture(app);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "One. Two. Three.");
  EXPECT_EQ(texts_shown(), (std::vector<std::string>{"", ""}));
}

TEST_F(LivePieces, APieceThatFailsFailsTheDictationAndNothingIsTyped) {
  PieceService service({says("One."), {500, "down"}, says("never asked")});
  use_cloud(service);
  speak(*long_dictation_);
  ASSERT_TRUE(transcribe::start_capture(app));
  ASSERT_TRUE(testing::eventually([&] { return service.uploads() == 2; }, 30s));
  auto text = transcribe::stop_capture(app);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Cloud transcribe failed: HTTP 500 Internal Server Error: down");
  EXPECT_EQ(service.uploads(), 2u) << "nothing after the failed piece is uploaded";
  EXPECT_EQ(keyboard.text(), "");
  EXPECT_TRUE(history().empty());
  EXPECT_EQ(capture_states(), (std::vector<std::string>{"recording", "transcribing", "error"}));
  EXPECT_EQ(texts_shown().back(), "");
}

TEST_F(LivePieces, CancelThrowsAwayThePiecesInRecognition) {
  PieceService service({says("One."), {200, R"({"text":"Two."})", true}, says("never asked")});
  use_cloud(service);
  speak(*long_dictation_);
  ASSERT_TRUE(transcribe::start_capture(app));
  ASSERT_TRUE(testing::eventually([&] { return service.uploads() == 2; }, 30s));
  transcribe::cancel_capture(app);
  EXPECT_EQ(texts_shown().back(), "");
  service.let_go();  // the upload in flight is answered; its text is not kept
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(texts_shown(), (std::vector<std::string>{"", "One.", ""}));
  EXPECT_EQ(service.uploads(), 2u);
  EXPECT_EQ(keyboard.text(), "");
  EXPECT_TRUE(history().empty());
  EXPECT_EQ(capture_states(), (std::vector<std::string>{"recording", "cancelled"}));
}

TEST_F(LivePieces, OnTheDeviceEachPieceIsRecognisedWithTheModel) {
  std::filesystem::create_directories(dir.path() / "models");
  tools::TestModelSpec model;
  model.phrase = " piece";
  ASSERT_TRUE(tools::write_test_model(dir.path() / "models" / "ggml-tiny.en.bin", model));
  Settings s;
  s.local_model = "ggml-tiny.en";
  s.auto_inject = false;
  ASSERT_TRUE(update_settings(core.db, s));
  ASSERT_TRUE(upsert_entry(**core.db.pool(), {"", "murmur", "Murmurly", false, true, ""}));
  microphone.blocks = std::vector<std::vector<float>>{};

  ASSERT_TRUE(transcribe::start_capture(app));
  // A sentence and its pause at a time, each once the piece before has its
  // words (pieces that wait for the engine together are recognised together).
  const auto& speech = long_dictation_->speech;
  hear(*long_dictation_, 0, speech[1].begin);
  ASSERT_TRUE(testing::eventually([&] { return texts_shown().size() == 2; }, 60s));
  hear(*long_dictation_, speech[1].begin, speech[2].begin);
  ASSERT_TRUE(testing::eventually([&] { return texts_shown().size() == 3; }, 60s));
  hear(*long_dictation_, speech[2].begin, long_dictation_->samples.size());
  auto text = transcribe::stop_capture(app);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "piece piece piece");
  EXPECT_EQ(texts_shown(), (std::vector<std::string>{"", "piece", "piece piece", "piece piece piece", ""}));
  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].engine, "local");
  EXPECT_EQ(rows[0].model, "ggml-tiny.en");
}

// ---- what the engine is asked, and when ----------------------------------

// An engine the test scripts: every call is kept with what it heard; a held
// call waits until the test lets it go or the dictation tells it to stop,
// having first said it decodes, or not. Call n answers "call<n>".
class ScriptedEngine {
 public:
  struct Script {
    bool hold = false;
    bool decoding = false;
  };
  struct Call {
    std::vector<float> samples;
    std::string prompt;
    bool stopped = false;  // it ended because the dictation told it to stop
  };

  explicit ScriptedEngine(std::vector<Script> scripts = {}) : scripts_(std::move(scripts)) {}
  ~ScriptedEngine() { let_go(); }

  live::PieceEngine engine(bool local) {
    live::PieceEngine engine{"local", "ggml-tiny.en", [this](auto samples, auto& prompt, auto& signals) {
                               return recognise(samples, prompt, signals);
                             }, {}};
    engine.can_stop = engine.join_waiting = local;
    return engine;
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    let_go_ = true;
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  Result<live::PieceText> recognise(std::span<const float> samples, const std::string& prompt,
                                    live::PieceSignals& signals) {
    std::unique_lock lock(mutex_);
    const std::size_t index = calls_.size();
    calls_.push_back({{samples.begin(), samples.end()}, prompt});
    const Script script = index < scripts_.size() ? scripts_[index] : Script{};
    if (script.decoding) signals.decoding = true;
    while (script.hold && !let_go_ && !signals.stop) {
      lock.unlock();
      std::this_thread::sleep_for(2ms);
      lock.lock();
    }
    if (signals.stop) {
      calls_[index].stopped = true;
      return fail(engine_local::kRecognitionAbandoned);
    }
    return live::PieceText{fmt::format("call{}", index + 1), std::nullopt};
  }

  std::vector<Script> scripts_;
  std::mutex mutex_;
  std::vector<Call> calls_;
  bool let_go_ = false;
};

// The sentences of `dictation` whose speech lies wholly inside what `call`
// heard, found by where its samples are in the recording; none when they are
// not a stretch of it.
std::vector<std::size_t> sentences_heard(const testing::SpokenDictation& dictation,
                                         const ScriptedEngine::Call& call) {
  const auto& recording = dictation.samples;
  const auto& heard = call.samples;
  const auto loud = std::find_if(heard.begin(), heard.end(), [](float x) { return x != 0.0f; });
  const std::size_t lead = static_cast<std::size_t>(loud - heard.begin());
  const std::size_t probe = std::min<std::size_t>(64, heard.size() - lead);
  std::vector<std::size_t> sentences;
  for (std::size_t at = lead; at + heard.size() <= recording.size() + lead; ++at) {
    if (!std::equal(heard.begin() + static_cast<std::ptrdiff_t>(lead),
                    heard.begin() + static_cast<std::ptrdiff_t>(lead + probe),
                    recording.begin() + static_cast<std::ptrdiff_t>(at)))
      continue;
    const std::size_t begin = at - lead, end = begin + heard.size();
    if (!std::equal(heard.begin(), heard.end(), recording.begin() + static_cast<std::ptrdiff_t>(begin))) continue;
    for (std::size_t i = 0; i < dictation.speech.size(); ++i)
      if (dictation.speech[i].begin >= begin && dictation.speech[i].end <= end) sentences.push_back(i);
    return sentences;
  }
  return sentences;
}

// A capture of the test microphone that a dictation follows.
struct Followed {
  std::shared_ptr<audio::CaptureSession> session;
  std::shared_ptr<live::LiveDictation> live;

  // The release: the finished recording's text, or none when it is
  // recognised whole.
  std::optional<Result<live::PieceText>> release() {
    live->stop_following();
    auto samples = std::move(*session).finish();
    return live->finish(samples);
  }
};

class LiveCalls : public LivePieces {
 protected:
  Followed follow(ScriptedEngine& engine, bool local, audio::CutRules rules = {}) {
    microphone.blocks = std::vector<std::vector<float>>{};
    auto session = audio::CaptureSession::start(microphone, "mic");
    EXPECT_TRUE(session) << session.error();
    auto shared = std::make_shared<audio::CaptureSession>(std::move(*session));
    auto followed = live::LiveDictation::follow(app, shared, engine.engine(local), rules);
    EXPECT_TRUE(followed);
    return {shared, followed};
  }

  // The sentences each call that counts heard (those not told to stop).
  static std::vector<std::vector<std::size_t>> kept_calls(const testing::SpokenDictation& dictation,
                                                          ScriptedEngine& engine) {
    std::vector<std::vector<std::size_t>> out;
    for (const auto& call : engine.calls())
      if (!call.stopped) out.push_back(sentences_heard(dictation, call));
    return out;
  }
};

using Sentences = std::vector<std::vector<std::size_t>>;

TEST_F(LiveCalls, AtTheReleaseWhatIsLeftTakesAsFewCallsAsThePiecesAllow) {
  struct Case {
    const char* name;
    bool local;
    bool first_decodes;   // the first piece's audio is encoded by the release
    std::chrono::milliseconds longest_piece;
    Sentences kept;       // the sentences each call that counts heard
    std::string text;
  };
  const Case cases[] = {
      // Still being encoded: given up and recognised again with the rest, in
      // one call, as if the dictation were recognised whole.
      {"being_encoded", true, false, 20s, {{0, 1, 2}}, "call2"},
      // Already decoding, the cheap part: it finishes, and the piece that
      // waited goes with the tail.
      {"decoding", true, true, 20s, {{0}, {1, 2}}, "call1 call2"},
      // Still being encoded, but no two pieces fit in one (pieces of at most
      // 6 s here, each sentence about 4 s): nothing is given up or joined.
      {"too_long_to_join", true, false, 6s, {{0}, {1}, {2}}, "call1 call2 call3"},
      // An upload is never called back nor merged: one per piece.
      {"cloud", false, false, 20s, {{0}, {1}, {2}}, "call1 call2 call3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEngine engine({{.hold = true, .decoding = c.first_decodes}});
    audio::CutRules rules;
    rules.longest_piece = c.longest_piece;
    auto followed = follow(engine, c.local, rules);
    const auto& speech = long_dictation_->speech;
    // The first sentence and its pause: cut, and held in the engine.
    hear(*long_dictation_, 0, speech[1].begin);
    ASSERT_TRUE(testing::eventually([&] { return engine.calls().size() == 1; }));
    // The rest comes, and the user lets go while the first piece is in the engine.
    hear(*long_dictation_, speech[1].begin, long_dictation_->samples.size());
    auto released = std::async(std::launch::async, [&] { return followed.release(); });
    const bool given_up = c.kept.front() != std::vector<std::size_t>{0};
    if (given_up) {
      ASSERT_TRUE(testing::eventually([&] { return engine.calls().size() == 2; }));
    } else {
      std::this_thread::sleep_for(100ms);
      engine.let_go();
    }
    auto result = released.get();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->text, c.text);
    EXPECT_EQ(kept_calls(*long_dictation_, engine), c.kept);
    EXPECT_EQ(engine.calls().front().stopped, given_up);
  }
}

TEST_F(LiveCalls, APieceIsBegunInThePauseThatEndsItAndKept) {
  ScriptedEngine engine;
  auto followed = follow(engine, true);
  const auto& dictation = *paused_dictation_;
  const std::size_t into_pause = 16000 * 45 / 100;  // longer than the margin, shorter than a cut's pause
  // The first sentence and the start of its pause: it is recognised already,
  // but nothing is shown before the pause is long enough to cut.
  hear(dictation, 0, dictation.speech[0].end + into_pause);
  ASSERT_TRUE(testing::eventually([&] { return engine.calls().size() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(texts_shown(), std::vector<std::string>{});
  // The pause goes on: that recognition is the piece's.
  hear(dictation, dictation.speech[0].end + into_pause, dictation.speech[1].begin);
  ASSERT_TRUE(testing::eventually([&] { return texts_shown().size() == 1; }));
  EXPECT_EQ(texts_shown(), std::vector<std::string>{"call1"});
  // The second sentence, released in its pause: the tail is the piece begun there.
  hear(dictation, dictation.speech[1].begin, dictation.speech[1].end + into_pause);
  ASSERT_TRUE(testing::eventually([&] { return engine.calls().size() == 2; }));
  auto result = followed.release();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->text, "call1 call2");
  EXPECT_EQ(kept_calls(dictation, engine), (Sentences{{0}, {1}}));
  EXPECT_EQ(engine.calls()[1].prompt, "call1");
}

TEST_F(LiveCalls, APieceBegunInAPauseThatDoesNotEndItIsThrownAway) {
  ScriptedEngine engine;
  auto followed = follow(engine, true);
  const auto& dictation = *interrupted_dictation_;
  const auto gap = dictation.speech[1].begin - dictation.speech[0].end;
  ASSERT_GT(gap, 16000 * 35 / 100);
  ASSERT_LT(gap, 16000 * 55 / 100);
  // The first sentence and the silence after it: begun...
  hear(dictation, 0, dictation.speech[1].begin);
  ASSERT_TRUE(testing::eventually([&] { return engine.calls().size() == 1; }));
  // ...but the speaker goes on: the first piece ends at the next pause, with
  // both sentences, and the text of the one begun early is never shown (nor
  // that of any begun at a short pause between words).
  hear(dictation, dictation.speech[1].begin, dictation.samples.size());
  const std::vector<std::size_t> both{0, 1};
  auto hearing_both = [&] {
    std::vector<std::size_t> found;
    const auto calls = engine.calls();
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (sentences_heard(dictation, calls[i]) == both) found.push_back(i);
    return found;
  };
  ASSERT_TRUE(testing::eventually([&] { return !hearing_both().empty(); }));
  auto result = followed.release();
  ASSERT_TRUE(result && *result);
  const auto piece = hearing_both();
  ASSERT_EQ(piece.size(), 1u);
  const std::string text = fmt::format("call{}", piece[0] + 1);
  EXPECT_EQ((*result)->text, text);
  EXPECT_EQ(texts_shown(), std::vector<std::string>{text});
  EXPECT_EQ(sentences_heard(dictation, engine.calls()[0]), std::vector<std::size_t>{0});
  EXPECT_EQ(engine.calls()[piece[0]].prompt, "");
}

}  // namespace
}  // namespace murmurly
