// The on-device engine behind the dictation front, with the Node stand-in of the dictation worker
// (tests/peers/dictation_worker.mjs): warm-up, routing, the wind-down into a final transcript, its
// failures and the overload refusal, and the recordings it writes for the worker.
#include <signal.h>
#include <sys/stat.h>

#include <limits>
#include <map>

#include "app_lib/app_language.hpp"
#include "app_lib/dictation_catalogue/default_engine.hpp"
#include "app_lib/dictation_spoken_languages/spoken_languages.hpp"
#include "app_lib/mic_capture/capture_lifecycle.hpp"
#include "app_lib/whisper_stt/on_device.hpp"
#include "base/process/process.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "peers/build_paths.hpp"
#include "peers/log_capture.hpp"
#include "peers/wait.hpp"
#include "speech_fixture.hpp"

namespace speech_test {
namespace {

namespace wst = app_lib::whisper_stt;
using nlohmann::json;

class OnDevice : public SpeechFixture {
 protected:
  void SetUp() override {
    auto node = base::process::find_program("node");
    if (!node) GTEST_SKIP() << "no node on PATH";
    node_ = node->string();
    SpeechFixture::SetUp();
    std::filesystem::create_directories(dir_ / "resources" / "agent-voice");
    std::filesystem::copy_file(std::filesystem::path(KORVEL_FIXTURES_DIR).parent_path() / "peers" / "dictation_worker.mjs",
                               dir_ / "resources" / "agent-voice" / "korvel-dictation.mjs");
    std::filesystem::create_directories(model_.folder);
    app_lib::voice_runtime::VoiceRuntime::Options options;
    options.host = host_;
    options.clock = clock_;
    options.resources_dir = dir_ / "resources";
    options.env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "KORVEL_NODE_BINARY") return node_;
      return std::nullopt;
    };
    options.emit = [rec = recorded_](std::string_view event, const nlohmann::json& payload) -> std::expected<void, std::string> {
      if (event == "voice-volume") return {};  // the capture's level meter is not under test here
      std::lock_guard lock(rec->mutex);
      rec->events.emplace_back(std::string(event), payload);
      rec->changed.notify_all();
      return {};
    };
    app_->runtime = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
    wst::WhisperStt::Options on_device;
    on_device.runtime = app_->runtime;
    on_device.active_model = [this]() -> std::optional<app_lib::whisper_worker::DictationModel> {
      if (!model_installed_) return std::nullopt;
      return model_;
    };
    on_device.recordings_dir = dir_ / "recordings";
    on_device.model_streams = [this](const std::string&) { return streams_; };
    on_device.transition_lock = &app_->transition_lock;
    whisper_ = std::make_shared<wst::WhisperStt>(std::move(on_device));
    app_->whisper = whisper_;
    app_->on_device = wst::on_device_engine(whisper_);
    app_->default_engine = [] { return std::string("whisper"); };
    app_lib::dictation_default::on_device_failed = false;
  }
  void TearDown() override {
    if (whisper_) {
      EXPECT_TRUE(whisper_->wait_threads_idle_advancing(*clock_));
      wst::stop_workers_at_exit(*whisper_);
    }
    app_lib::dictation_default::on_device_failed = false;
    SpeechFixture::TearDown();
  }
  void scenario(const json& s) { std::ofstream(model_.folder / "scenario.json") << s.dump(); }
  void warm() {
    ASSERT_TRUE(wst::warm_worker(whisper_)) << "the stand-in worker did not warm up";
  }
  // Advances the manual clock until `count` events came (the wind-down pauses on it).
  std::vector<Event> events_advancing(std::size_t count) {
    EXPECT_TRUE(peers::poll_until([&] {
      clock_->advance(20ms);
      return events().size() >= count;
    }, 20s, 1ms)) << "only " << events().size() << " of " << count << " events came";
    return events();
  }
  std::size_t recordings_left() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir_ / "recordings", ec); !ec && it != std::filesystem::directory_iterator();
         ++it) {
      ++n;
    }
    return n;
  }
  void speak(std::size_t samples) { speak_on("mic", samples); }
  void speak_on(const std::string& device, std::size_t samples) {
    const std::vector<float> chunk(samples, 0.2f);
    EXPECT_TRUE(peers::poll_until([&] { return host_->playing_streams(device) > 0; }, 10s, 1ms));
    host_->pump(device, chunk, clock_->now(), clock_->now());
  }

  std::string node_;
  bool model_installed_ = true;
  bool streams_ = false;
  app_lib::whisper_worker::DictationModel model_{"base.en", dir_ / "models" / "base.en"};
  std::shared_ptr<wst::WhisperStt> whisper_;
};

TEST_F(OnDevice, BeforeTheWorkerIsWarmAndWithoutAModelDictationGoesToTheSystemEngine) {
  model_installed_ = false;
  EXPECT_EQ(start("a", "whisper"), "system");
  EXPECT_EQ(events_advancing(1)[0].second["state"], "recording");
  stop_and_finish();
  model_installed_ = true;
  EXPECT_EQ(start("b", "whisper"), "system") << "the first start only begins the warm-up";
  EXPECT_TRUE(peers::poll_until([&] { return whisper_->slot.ready.load(); }, 20s, 5ms));
  stop_and_finish();
  events_advancing(6);
  EXPECT_EQ(start("c", "whisper"), "whisper");
}

TEST_F(OnDevice, ThePagesLearnWhenOnDeviceDictationIsReady) {
  auto app = command_test::make_app();
  ASSERT_TRUE(app.manage(app_));
  auto ready = [&] { return command_test::text(command_test::call(app, "korvel_whisper_ready")); };
  EXPECT_EQ(ready(), "false") << "not warmed yet";
  warm();
  EXPECT_EQ(ready(), "true");
  model_installed_ = false;
  EXPECT_EQ(ready(), "false") << "the model went away";
}

TEST_F(OnDevice, AnotherActiveModelSwitchesTheWorkerAndARemovedModelsWorkerIsEnded) {
  warm();
  const auto first_pid = whisper_->slot.worker->pid;
  peers::LogCapture logs;
  ASSERT_TRUE(wst::switch_worker(whisper_));
  EXPECT_FALSE(logs.has(base::log::Level::Info, "app_lib::whisper_stt::preparation", "dictation: switching the worker to"))
      << "the worker already runs the active model";
  EXPECT_TRUE(whisper_->slot.ready.load());

  const app_lib::whisper_worker::DictationModel small{"small", dir_ / "models" / "small"};
  std::filesystem::create_directories(small.folder);
  model_ = small;
  ASSERT_TRUE(wst::switch_worker(whisper_));
  EXPECT_TRUE(logs.has(base::log::Level::Info, "app_lib::whisper_stt::preparation", "dictation: switching the worker to small"));
  EXPECT_TRUE(peers::poll_until([&] { return whisper_->slot.ready.load(); }, 20s, 5ms)) << "the new model warms";
  {
    std::lock_guard lock(whisper_->slot.mutex);
    ASSERT_TRUE(whisper_->slot.worker);
    EXPECT_EQ(whisper_->slot.worker->model_id, "small");
    EXPECT_NE(whisper_->slot.worker->pid, first_pid);
  }
  EXPECT_EQ(::kill(static_cast<pid_t>(first_pid), 0), -1) << "the old model's worker is gone";

  ASSERT_TRUE(wst::release_model_worker(whisper_, "base.en"));
  EXPECT_TRUE(whisper_->slot.ready.load()) << "no worker runs the removed model: nothing changes";
  const auto small_pid = whisper_->slot.worker->pid;
  ASSERT_TRUE(wst::release_model_worker(whisper_, "small"));
  EXPECT_EQ(::kill(static_cast<pid_t>(small_pid), 0), -1) << "the removed model's worker is ended at once";
  EXPECT_TRUE(peers::poll_until([&] { return whisper_->slot.ready.load(); }, 20s, 5ms)) << "the active model warms again";
}

TEST_F(OnDevice, AStoppedRecordingBecomesTheFinalTranscriptAndItsFileIsRemoved) {
  scenario({{"text", "hello from the device"}});
  warm();
  ASSERT_EQ(start("s1", "whisper"), "whisper");
  EXPECT_EQ(start("s2", "system"), "whisper") << "a running on-device dictation answers every start";
  speak(16000);
  ASSERT_TRUE(dew::stop_dictation_command(*stt_, app_));
  const auto got = events_advancing(3);
  EXPECT_EQ(got[0], (Event{"voice-state", json{{"state", "recording"}}}));
  EXPECT_EQ(got[1], (Event{"voice-state", json{{"state", "stopped"}}}));
  EXPECT_EQ(got[2], (Event{"voice-transcript", json{{"kind", "final"}, {"text", "hello from the device"},
                                                    {"duration_ms", 333}, {"session_id", "s1"}}}));
  EXPECT_EQ(recordings_left(), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "recordings").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Stopping again finds nothing to wind down.
  ASSERT_TRUE(dew::stop_dictation_command(*stt_, app_));
  settle();
  EXPECT_EQ(events().size(), 3u);
}

TEST_F(OnDevice, EveryTranscriptionCarriesTheSpokenLanguagesAndTheLanguageDetectedRecently) {
  namespace sl = app_lib::dictation_spoken_languages;
  scenario({{"text", "guten tag"}, {"language", "de"}});
  warm();
  sl::set(std::nullopt);
  ASSERT_TRUE(app_lib::app_language::set_app_language("en"));
  std::size_t events_so_far = 0;
  auto dictate = [&](std::size_t samples, std::optional<std::string> locale = std::nullopt) {
    EXPECT_EQ(start("s", "whisper", std::nullopt, locale), "whisper");
    speak(samples);
    EXPECT_TRUE(dew::stop_dictation_command(*stt_, app_));
    events_so_far += 3;
    events_advancing(events_so_far);
    std::ifstream in(model_.folder / "requests.log");
    json last;
    for (std::string line; std::getline(in, line);) {
      if (auto r = json::parse(line); r["kind"] == "transcribe") last = r;
    }
    return json{{"languages", last["languages"]}, {"recentLanguage", last["recentLanguage"]}};
  };
  struct Step {
    const char* what;
    std::size_t samples;  // 48 kHz: 96,000 samples are 2 s of speech
    std::optional<std::string> locale;
    std::optional<std::vector<std::string>> spoken;
    const char* app_language;
    std::chrono::seconds later;
    json want;
  };
  const json none = nullptr;
  for (const auto& step : {
           Step{"English, nothing remembered yet; 1.9 s of speech is not remembered", 95'000, std::nullopt, std::nullopt, "en", 0s,
                {{"languages", {"en"}}, {"recentLanguage", none}}},
           Step{"2 s of speech in German is remembered", 96'000, std::nullopt, std::nullopt, "en", 0s,
                {{"languages", {"en"}}, {"recentLanguage", none}}},
           Step{"the application in German, the detected language passed on", 1'000, std::nullopt, std::nullopt, "de", 0s,
                {{"languages", {"de", "en"}}, {"recentLanguage", "de"}}},
           Step{"a named language passes no recent one", 1'000, "fr", std::nullopt, "de", 0s,
                {{"languages", {"de", "en"}}, {"recentLanguage", none}}},
           Step{"the user's languages, unchanged; over 30 s after, nothing is recent", 1'000, std::nullopt,
                std::vector<std::string>{"fr-FR", "pl"}, "zh", 31s, {{"languages", {"fr", "pl"}}, {"recentLanguage", none}}},
           Step{"the application in Chinese", 1'000, std::nullopt, std::nullopt, "zh", 0s,
                {{"languages", {"zh", "en"}}, {"recentLanguage", none}}},
       }) {
    SCOPED_TRACE(step.what);
    if (step.spoken) sl::set(*step.spoken);
    else sl::set(std::nullopt);
    ASSERT_TRUE(app_lib::app_language::set_app_language(step.app_language));
    clock_->advance(step.later);
    EXPECT_EQ(dictate(step.samples, step.locale), step.want);
  }
  sl::set(std::nullopt);
  ASSERT_TRUE(app_lib::app_language::set_app_language("en"));
}

TEST_F(OnDevice, OnlyTheSpokenPartIsTranscribedAndTheSegmentsAreTimedFromTheRecordingsStart) {
  scenario({{"text", "hi there"}, {"segments", json::array({json::array({"hi", 100, 700}), json::array({"late", 2000, 2400})})}});
  warm();
  peers::LogCapture logs;
  ASSERT_EQ(start("t", "whisper"), "whisper");
  // 0.5 s of speech, then 1.5 s of silence, at 48 kHz.
  std::vector<float> audio(24'000, 0.3f);
  audio.resize(96'000, 0.0f);
  ASSERT_TRUE(peers::poll_until([&] { return host_->playing_streams("mic") > 0; }, 10s, 1ms));
  const double tick = static_cast<double>(clock_->tick_ms());
  host_->pump("mic", audio, clock_->now(), clock_->now());
  ASSERT_TRUE(dew::stop_dictation_command(*stt_, app_));
  const auto got = events_advancing(3);
  // The speech and 300 ms after it (38,400 samples) went to the worker as 32-bit floats.
  std::ifstream sizes(model_.folder / "wav-sizes.log");
  std::string size;
  std::getline(sizes, size);
  EXPECT_EQ(size, std::to_string(44 + 38'400 * 4));
  EXPECT_EQ(got[2], (Event{"voice-transcript", json{{"kind", "final"}, {"text", "hi there"}, {"duration_ms", 2000},
                                                    {"speech_segments", json::array({{{"text", "hi"}, {"start_uptime_ms", tick + 100},
                                                                                      {"end_uptime_ms", tick + 700}}})},
                                                    {"session_id", "t"}}}))
      << "a segment from the recording's end on is dropped";
  EXPECT_TRUE(logs.has(base::log::Level::Info, "app_lib::whisper_stt::wind_down", "dictation: captured 2.00s of audio"));
  EXPECT_TRUE(logs.has(base::log::Level::Info, "app_lib::whisper_stt::wind_down",
                       "dictation: 2000ms of audio (800ms speech) -> 8 chars by recording in auto (peak 0.300, first second 0.300)"));
}

TEST(OnDeviceRecordings, TheSpeechSpanReachesFrom300MsBeforeTheFirstLoudWindowTo300MsAfterTheLast) {
  // 1 kHz: windows of 20 samples, 300 ms = 300 samples.
  auto audio = [](std::size_t silence, std::size_t loud, std::size_t after, float level = 0.5f) {
    std::vector<float> s(silence, 0.0f);
    s.resize(silence + loud, level);
    s.resize(silence + loud + after, 0.0f);
    return s;
  };
  struct Case {
    const char* what;
    std::vector<float> samples;
    std::uint32_t rate;
    std::size_t kept;
    double offset_ms;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> with_nan = audio(500, 200, 500);
  std::fill(with_nan.begin(), with_nan.begin() + 40, nan);
  for (const auto& c : {Case{"speech in the middle", audio(500, 200, 500), 1000, 800, 200.0},
                        Case{"speech at the start", audio(0, 200, 1000), 1000, 500, 0.0},
                        Case{"speech to the end", audio(500, 200, 0), 1000, 500, 200.0},
                        Case{"no loud window", audio(500, 200, 500, 0.004f), 1000, 1200, 0.0},
                        Case{"a rate of 0", audio(500, 200, 500), 0, 1200, 0.0},
                        Case{"windows of NaN are never loud", with_nan, 1000, 800, 200.0}}) {
    SCOPED_TRACE(c.what);
    auto [kept, offset] = wst::trim_to_speech(c.samples, c.rate);
    EXPECT_EQ(kept.size(), c.kept);
    EXPECT_EQ(offset, c.offset_ms);
  }
}

TEST_F(OnDevice, AFailedTranscriptionIsAnErrorEventAndTheOnDeviceEngineFallsBack) {
  scenario({{"transcribe", "exit"}});
  warm();
  ASSERT_EQ(start("s1"), "whisper");
  speak(4800);
  ASSERT_TRUE(dew::stop_dictation_command(*stt_, app_));
  const auto got = events_advancing(3);
  EXPECT_EQ(got[2].second, (json{{"state", "error"}, {"code", "transcription_failed"},
                                 {"message", "the dictation worker stopped responding"}, {"session_id", "s1"}}));
  EXPECT_TRUE(app_lib::dictation_default::on_device_failed.load());
  EXPECT_TRUE(wait_log("the on-device engine failed; defaulting to Windows dictation"));
  EXPECT_EQ(recordings_left(), 0u) << "the recording is removed after a failure too";
}

TEST_F(OnDevice, AFifthWindDownIsRefusedAsOverloaded) {
  warm();
  whisper_->wind_down_in_flight = wst::kMaxWindDowns;
  ASSERT_EQ(start("s1"), "whisper");
  ASSERT_TRUE(dew::stop_dictation_command(*stt_, app_));
  const auto got = events_advancing(3);
  EXPECT_EQ(got[2].second, (json{{"state", "error"}, {"code", "transcription_overloaded"},
                                 {"message", "Local transcription fell behind; restart listening."}, {"session_id", "s1"}}));
  whisper_->wind_down_in_flight = 0;
}

TEST_F(OnDevice, AMicrophoneLostWithoutWordsIsTheLostRouteError) {
  scenario({{"text", "  "}});
  warm();
  host_->unplug("usb");  // nothing to fall back to
  ASSERT_EQ(start("lost"), "whisper");
  ASSERT_TRUE(peers::poll_until([&] { return host_->playing_streams("mic") > 0; }, 10s, 1ms));
  host_->unplug("mic");
  ASSERT_TRUE(peers::poll_until([&] {
    clock_->advance(100ms);
    for (const auto& e : events()) {
      if (e.second.value("code", "") == "audio_route_lost") return true;
    }
    return false;
  }, 20s, 1ms)) << events().back().second;
  EXPECT_EQ(events().back().second["session_id"], "lost");
}

TEST_F(OnDevice, ALocaleOutsideTheTableFailsANamedStartAndFallsBackForTheDefault) {
  warm();
  const auto named = start("a", "whisper", std::nullopt, "xx");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), "locale_unavailable: " + dew::locale_unavailable_message("xx"));
  speech_->set_languages({{"en-US", "English (United States)"}, {"xx-XX", "Test"}}, "en-US");
  EXPECT_EQ(start("b", std::nullopt, std::nullopt, "xx"), "system");
  EXPECT_TRUE(wait_log("the on-device engine did not start (locale_unavailable"));
}

TEST_F(OnDevice, AStreamingModelSendsPartialsWhileRecordingAndItsFinalWords) {
  streams_ = true;
  warm();
  ASSERT_EQ(start("s1"), "whisper");
  speak(24000);  // half a second: two batches of a quarter second
  ASSERT_TRUE(peers::poll_until([&] {
    clock_->advance(20ms);
    for (const auto& e : events()) {
      if (e.second.value("kind", "") == "partial") return true;
    }
    return false;
  }, 20s, 1ms));
  const auto partial = events()[1];
  EXPECT_EQ(partial.second, (json{{"kind", "partial"}, {"text", "heard 1"}, {"session_id", "s1"}}));
  ASSERT_TRUE(dew::stop_dictation_command(*stt_, app_));
  ASSERT_TRUE(peers::poll_until([&] {
    clock_->advance(20ms);
    return !events().empty() && events().back().second.value("kind", "") == "final";
  }, 20s, 1ms));
  const auto final = events().back().second;
  EXPECT_EQ(final["text"].get<std::string>().rfind("stream ", 0), 0u) << final;
  EXPECT_EQ(final["duration_ms"], 500);
  EXPECT_EQ(recordings_left(), 0u) << "a streamed dictation writes no recording";
}

TEST_F(OnDevice, AFailedStreamFallsBackToTranscribingTheRecording) {
  streams_ = true;
  scenario({{"stream_fails", true}, {"text", "from the recording"}});
  warm();
  ASSERT_EQ(start("s1"), "whisper");
  speak(4800);
  ASSERT_TRUE(dew::stop_dictation_command(*stt_, app_));
  ASSERT_TRUE(peers::poll_until([&] {
    clock_->advance(20ms);
    return !events().empty() && events().back().second.value("kind", "") == "final";
  }, 20s, 1ms));
  EXPECT_EQ(events().back().second["text"], "from the recording");
  EXPECT_TRUE(logged("the stream failed (no speech model); transcribing its audio"));
}

TEST_F(OnDevice, ADictationAdoptsTheMicrophoneOpenedOnTheKeyPressForTheSameChoice) {
  warm();
  auto& runtime = *app_->runtime;
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same);
    const auto press = clock_->now();
    app_lib::dictation_early_capture::record_press(runtime, press);
    wst::open_early_capture(whisper_, press, true);
    ASSERT_TRUE(peers::poll_until([&] { return host_->playing_streams("mic") == 1; }, 10s, 1ms));
    const int built = host_->streams_built();
    clock_->advance(2000ms);  // within the adoption window
    const auto before = events().size();
    ASSERT_EQ(start(same ? "adopting" : "elsewhere", std::nullopt, same ? std::nullopt : std::optional<std::string>("usb")),
              "whisper");
    if (same) {
      EXPECT_EQ(host_->streams_built(), built) << "the early microphone is used, none is opened";
      EXPECT_TRUE(wait_log("mic_opened=on_press"));
    } else {
      ASSERT_TRUE(peers::poll_until([&] {
        clock_->advance(10ms);  // the capture threads watch their streams on the clock
        return host_->playing_streams("usb") == 1 && host_->open_streams("mic") == 0;
      }, 10s, 1ms))
          << "the capture of another choice is closed and the chosen one opened";
    }
    speak_on(same ? "mic" : "usb", 4800);
    ASSERT_TRUE(dew::stop_dictation_command(*stt_, app_));
    EXPECT_EQ(events_advancing(before + 3).back().second["text"], "hello there");
  }
}

TEST(OnDeviceRecordings, TheWavLayoutAndThePrivateFolder) {
  wst::Recording r;
  r.samples.assign(16000, 0.5f);
  r.sample_rate = 16000;
  const auto bytes = wst::wav_bytes(r);
  ASSERT_EQ(bytes.size(), 64044u);
  auto u32 = [&](std::size_t at) { return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | std::uint32_t(bytes[at + 3]) << 24; };
  EXPECT_EQ(u32(4), 64036u);
  EXPECT_EQ(u32(28), 64000u);
  EXPECT_EQ(u32(40), 64000u);
  EXPECT_EQ(bytes[20], 3) << "IEEE float";
  EXPECT_EQ(wst::wav_bytes({}).size(), 44u);

  peers::TempDir dir("korvel-recordings");
  const auto folder = dir / "private";
  ASSERT_TRUE(wst::private_recordings_dir(folder));
  ASSERT_TRUE(wst::write_wav(folder / "a.wav", r));
  struct stat st {};
  ASSERT_EQ(::stat((folder / "a.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(wst::write_wav(folder / "a.wav", r).error(), "could not write the recording: File exists")
      << "a file already there is never reused";
  // A folder others can read, or a link planted in its place, is refused.
  std::filesystem::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  EXPECT_FALSE(wst::private_recordings_dir(dir / "open"));
  std::filesystem::create_directory_symlink(folder, dir / "link");
  EXPECT_FALSE(wst::private_recordings_dir(dir / "link"));
}

TEST(OnDeviceRecordings, TheSpokenLanguageMemoryKeepsALanguageHeardLongEnoughFor30Seconds) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  auto heard = [](std::string text, std::optional<std::string> language) {
    app_lib::whisper_stream::WorkerTranscript t;
    t.text = std::move(text);
    t.language = std::move(language);
    return t;
  };
  struct Case {
    const char* what;
    std::int64_t speech_ms;
    app_lib::whisper_stream::WorkerTranscript result;
    std::optional<std::string> want_at_29s;
  };
  for (const auto& c : {Case{"2 s of speech with a language", 2000, heard("bonjour", "fr"), "fr"},
                        Case{"1999 ms is too short", 1999, heard("bonjour", "fr"), std::nullopt},
                        Case{"blank text", 5000, heard(" \t\n", "fr"), std::nullopt},
                        Case{"no language detected", 5000, heard("bonjour", std::nullopt), std::nullopt}}) {
    SCOPED_TRACE(c.what);
    wst::SpokenLanguageMemory memory;
    memory.remember(c.speech_ms, c.result, t0);
    EXPECT_EQ(memory.recent(t0 + 29s + 999ms), c.want_at_29s);
    EXPECT_EQ(memory.recent(t0 + 30s), std::nullopt);
  }
  wst::SpokenLanguageMemory memory;
  memory.remember(3000, heard("hallo", "de"), t0);
  memory.remember(3000, heard("ciao", "it"), t0 + 10s);
  EXPECT_EQ(memory.recent(t0 + 39s), "it") << "the newer language replaces the older and its time";
}

TEST(OnDeviceRecordings, TheFinalPayloadKeepsSegmentsInsideTheRecording) {
  app_lib::whisper_stream::WorkerTranscript t;
  t.text = "one two";
  t.speech_segments = {{"one", 0, 900}, {"two", 1500, 2400}, {"late", 2000, 2100}};
  EXPECT_EQ(wst::final_payload(t, 2000, 100.0),
            (json{{"kind", "final"}, {"text", "one two"}, {"duration_ms", 2000},
                  {"speech_segments", {{{"text", "one"}, {"start_uptime_ms", 100.0}, {"end_uptime_ms", 1000.0}},
                                       {{"text", "two"}, {"start_uptime_ms", 1600.0}, {"end_uptime_ms", 2100.0}}}}}));
  EXPECT_FALSE(wst::final_payload(t, 2000, std::nullopt).contains("speech_segments"));
  EXPECT_FALSE(wst::final_payload(t, 2000, -1.0).contains("speech_segments"));
  t.text = "  ";
  EXPECT_FALSE(wst::final_payload(t, 2000, 100.0).contains("speech_segments"));
}

}  // namespace
}  // namespace speech_test
