// Wake listening end to end on the simulated audio host and the manual clock, with the wake
// worker played by the Node stand-in (tests/peers/speech_worker.mjs) started as the program
// starts it: the acknowledgements, the readiness wait, "voice-wake", the stop and its events,
// failures while listening (a worker that dies, a 4,097-byte line, wrong ids, a silent worker),
// bad device ids, and the exclusion of dictation.
#include <fstream>
#include <future>

#include "app_lib/dictation_engine_windows/engine.hpp"
#include "app_lib/mic_capture/capture_fixture.hpp"
#include "app_lib/local_vad/wake_session.hpp"
#include "app_lib/local_vad_worker/vad_worker.hpp"
#include "app_lib/wake_listener/wake_listener.hpp"
#include "app_lib/whisper_stt/wake_handover.hpp"
#include "base/process/process.hpp"
#include "base/text/uuid.hpp"
#include "peers/build_paths.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"

namespace capture_test {
namespace {

namespace wl = app_lib::wake_listener;
namespace dew = app_lib::dictation_engine_windows;
using nlohmann::json;

class WakeListening : public CaptureFixture {
 protected:
  void SetUp() override {
    auto node = base::process::find_program("node");
    if (!node) GTEST_SKIP() << "no node on PATH";
    const auto stand_in = std::filesystem::path(KORVEL_FIXTURES_DIR).parent_path() / "peers" / "speech_worker.mjs";
    std::filesystem::create_directories(voice() / "wake");
    std::filesystem::copy_file(stand_in, voice() / "korvel-wake.mjs");
    scenario(json::object());
    CaptureFixture::SetUp();
    // The fixture's runtime, rebuilt with the worker files and Node.
    app_lib::voice_runtime::VoiceRuntime::Options options;
    options.host = host_;
    options.clock = clock_;
    options.resources_dir = dir_.path() / "resources";
    options.env = [node = node->string()](std::string_view name) -> std::optional<std::string> {
      if (name == "KORVEL_NODE_BINARY") return node;
      return std::nullopt;
    };
    options.emit = [rec = recorded_](std::string_view event, const json& payload) -> std::expected<void, std::string> {
      std::lock_guard lock(rec->mutex);
      rec->events.emplace_back(std::string(event), payload);
      return {};
    };
    runtime_ = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
    speech_ = std::make_shared<dew::SpeechApp>();
    speech_->runtime = runtime_;
    speech_->on_device.active = [this] { return dictating_.load(); };
    app_ = std::make_shared<wl::WakeApp>();
    app_->speech = speech_;
    add_mic("usb", "USB microphone");
  }
  void TearDown() override {
    if (app_) {
      // No capture outlives its test: a stop (its answer does not matter here).
      auto stopping = std::async(std::launch::async, [&] { return wl::stop_wake_listening(app_, std::nullopt); });
      drive(stopping);
    }
    CaptureFixture::TearDown();
  }

  std::filesystem::path voice() const { return dir_.path() / "resources" / "agent-voice"; }
  void scenario(const json& s) { std::ofstream(voice() / "wake" / "scenario.json") << s.dump(); }
  std::size_t requests() {
    std::ifstream in(voice() / "wake" / "requests.log");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // The start has begun opening the wake microphone and no stream plays yet: its 5 s count from
  // the thread's start, which real time decides.
  bool microphone_opening() {
    {
      std::lock_guard lock(runtime_->wake_capture_mutex);
      const auto& w = runtime_->wake_capture;
      if (!w.microphone_started || w.microphone) return false;
    }
    return host_->playing_streams("usb") + host_->playing_streams("desk") == 0 && host_->streams_built() == built_before_;
  }
  std::shared_ptr<app_lib::local_vad::WakeDetectionSession> detector() {
    std::lock_guard lock(runtime_->wake_capture_mutex);
    return runtime_->wake_capture.detector;
  }

  // Moves time while `work` runs: whenever a voice thread sleeps, one 10 ms buffer goes into the
  // microphone (while `pumping_`), the worker is given the time to answer it, and 10 ms pass. A
  // start holds time until its detector is there: the worker's handshake is waited for in real
  // time.
  template <class T>
  T drive(std::future<T>& work, bool starting = false, std::chrono::milliseconds virtual_bound = 30s) {
    const auto start = clock_->now();
    const auto real_deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<float> buffer(480, 0.05f);
    while (work.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > real_deadline || clock_->now() - start > virtual_bound) {
        ADD_FAILURE() << "the wake command did not finish";
        break;
      }
      if (!clock_->wait_for_sleepers(1, 5ms)) continue;
      if (starting && (!detector() || microphone_opening())) continue;
      if (pumping_ && host_->playing_streams("usb") > 0) {
        const auto before = requests();
        host_->pump("usb", buffer, clock_->now(), clock_->now());
        // The frame reaches the worker and its reply the detector before time moves on.
        auto answered = [&] {
          auto d = detector();
          return !d || d->stop->load() || (d->backlog->load() == 0 && requests() > before);
        };
        if (await_replies_) (void)peers::poll_until(answered, 2s, 1ms);
        std::this_thread::yield();
      }
      clock_->advance(10ms);
    }
    return work.get();
  }
  std::expected<wl::CommandAck, std::string> start(std::optional<std::string> device = std::nullopt) {
    built_before_ = host_->streams_built();
    auto starting = std::async(std::launch::async, [&] { return wl::start_wake_listening(app_, device); });
    return drive(starting, true);
  }
  std::expected<wl::CommandAck, std::string> stop(std::optional<std::string> id = std::nullopt) {
    auto stopping = std::async(std::launch::async, [&] { return wl::stop_wake_listening(app_, id); });
    return drive(stopping);
  }
  // Keeps the microphone and time going until `done` holds.
  bool listen_until(const std::function<bool()>& done) {
    auto waiting = std::async(std::launch::async, [&] {
      return peers::poll_until(done, 30s, 1ms);
    });
    return drive(waiting);
  }

  peers::TempDir dir_;
  std::shared_ptr<dew::SpeechApp> speech_;
  std::shared_ptr<wl::WakeApp> app_;
  std::atomic<bool> dictating_{false};
  bool pumping_ = true;
  bool await_replies_ = true;  // false for a worker that answers nothing
  int built_before_ = 0;
};

TEST_F(WakeListening, AStartIsAcceptedOnceTheWorkerJudgedAudioAndASecondFindsItActive) {
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->type, "command-ack");
  EXPECT_EQ(started->command, "wake-start");
  EXPECT_EQ(started->disposition, "accepted");
  ASSERT_TRUE(started->capture_id);
  EXPECT_TRUE(base::text::is_uuid(*started->capture_id));
  EXPECT_EQ(started->capture_id->size(), 36u);
  EXPECT_EQ(started->request_id, *started->capture_id);
  EXPECT_EQ(started->active_segment_id, 1u);
  EXPECT_TRUE(started->finalizing_segment_ids.empty());
  EXPECT_GE(requests(), 1u);

  auto again = start();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->disposition, "already_active");
  EXPECT_EQ(again->capture_id, started->capture_id);
  EXPECT_EQ(again->request_id, *started->capture_id);
  EXPECT_TRUE(events("voice-wake-state").empty()) << "a start sends no event";
}

TEST_F(WakeListening, TheWakeWordIsToldAndListeningGoesOn) {
  scenario({{"detect", {3}}});
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(listen_until([&] { return !events("voice-wake").empty(); }));
  EXPECT_EQ(events("voice-wake")[0], (json{{"audio_seq", 3}, {"capture_id", *started->capture_id}, {"detected", true}}));
  const auto more = requests() + 3;
  ASSERT_TRUE(listen_until([&] { return requests() >= more; })) << "a detection does not end listening";
  EXPECT_TRUE(events("voice-wake-state").empty());
}

TEST_F(WakeListening, AStopHandsTheMicrophoneBackBeforeItAnswers) {
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  auto stopped = stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->command, "wake-stop");
  EXPECT_EQ(stopped->disposition, "accepted");
  EXPECT_EQ(stopped->capture_id, started->capture_id);
  EXPECT_NE(stopped->request_id, *started->capture_id);
  EXPECT_TRUE(base::text::is_uuid(stopped->request_id));
  EXPECT_EQ(stopped->finalizing_segment_ids, std::vector<std::uint64_t>{1});
  EXPECT_FALSE(stopped->active_segment_id);
  EXPECT_EQ(host_->open_streams("usb"), 0) << "the wake microphone closed before the answer";
  EXPECT_EQ(events("voice-wake-state"), (std::vector<json>{{{"capture_id", *started->capture_id}, {"state", "stopped"}}}));
  // Dictation may start now.
  EXPECT_TRUE(app_lib::windows_voice_session_whisper::ensure_wake_stopped(*runtime_));
}

TEST_F(WakeListening, StopsOfNoCaptureAreDuplicates) {
  auto none = stop();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->disposition, "duplicate");
  EXPECT_EQ(none->capture_id, "inactive");
  EXPECT_EQ(none->finalizing_segment_ids, std::vector<std::uint64_t>{1});
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  auto other = stop("not-this-one");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->disposition, "duplicate");
  EXPECT_EQ(other->capture_id, "not-this-one");
  EXPECT_TRUE(events("voice-wake-state").empty());
  auto again = start();
  EXPECT_EQ(again->disposition, "already_active") << "the running capture was left alone";
}

TEST_F(WakeListening, FailuresWhileListeningEndTheCaptureWithStoppedThenError) {
  struct Case {
    const char* name;
    json scenario;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"the worker dies", {{"exit_after", 2}}, "Local speech detector disconnected."},
      {"a 4,097-byte line", {{"reply", "size"}, {"size", 4097}}, "Oversized speech detector response."},
      {"the next frame's ids", {{"reply", "wrong_ids"}}, "Wake detector returned an unrelated audio frame."},
      {"not JSON", {{"reply", "raw"}, {"raw", "{not json\n"}}, "Invalid speech detector response."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(recorded_->mutex);
      recorded_->events.clear();
    }
    std::filesystem::remove(voice() / "wake" / "requests.log");
    scenario(c.scenario);
    auto started = start();
    std::string id;
    if (started) {
      // Accepted on the first good reply: the failure comes while listening.
      id = *started->capture_id;
      ASSERT_TRUE(listen_until([&] { return events("voice-wake-state").size() == 2; }));
      const auto states = events("voice-wake-state");
      EXPECT_EQ(states[0], (json{{"capture_id", id}, {"state", "stopped"}}));
      EXPECT_EQ(states[1], (json{{"capture_id", id}, {"message", c.message}, {"state", "error"}}));
    } else {
      // The first reply was already bad: the start fails with it and its stop tells the pages.
      // The detector's failure task reports it too, once the start has let go of the command
      // lock: wait for that report, so it cannot reach the next case.
      EXPECT_EQ(started.error(), c.message);
      ASSERT_TRUE(listen_until([&] { return events("voice-wake-state").size() == 2; }));
      const auto states = events("voice-wake-state");
      EXPECT_EQ(states[0]["state"], "stopped");
      EXPECT_EQ(states[1]["state"], "error");
    }
    ASSERT_TRUE(listen_until([&] {
      std::lock_guard lock(runtime_->wake_capture_mutex);
      return !runtime_->wake_capture.capture_id.has_value();
    })) << "no stuck capture";
    EXPECT_EQ(host_->open_streams("usb"), 0);
  }
}

TEST_F(WakeListening, ADetectorThatNeverAnswersFailsTheStartAfterThreeSeconds) {
  scenario({{"reply", "silent"}});
  await_replies_ = false;
  auto started = start();
  ASSERT_FALSE(started);
  // The reply is 2 s late before the 3 s of readiness are over: the worker's failure is the start's.
  EXPECT_EQ(started.error(), "Local speech detector stopped responding.");
  ASSERT_TRUE(listen_until([&] { return events("voice-wake-state").size() == 2; }));
  const auto states = events("voice-wake-state");
  EXPECT_EQ(states[0]["state"], "stopped");
  EXPECT_EQ(states[1]["state"], "error") << "the failure task finds the capture already gone";
  EXPECT_EQ(states[1]["message"], "Local speech detector stopped responding.");
  std::lock_guard lock(runtime_->wake_capture_mutex);
  EXPECT_FALSE(runtime_->wake_capture.capture_id);
}

TEST_F(WakeListening, AMicrophoneThatDeliversNothingFailsTheStartAndLeavesNoCapture) {
  pumping_ = false;
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Wake microphone did not deliver audio before the startup deadline.");
  std::lock_guard lock(runtime_->wake_capture_mutex);
  EXPECT_FALSE(runtime_->wake_capture.capture_id);
}

TEST_F(WakeListening, AWorkerThatCannotStartLeavesNoCaptureAndSendsNoEvent) {
  scenario({{"hello", R"({"ready":true,"ok":false})"}});
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Local speech detector could not load its model.");
  EXPECT_TRUE(events("voice-wake-state").empty());
  EXPECT_EQ(host_->streams_built(), 0) << "no microphone was opened";
  std::lock_guard lock(runtime_->wake_capture_mutex);
  EXPECT_FALSE(runtime_->wake_capture.capture_id);
}

TEST_F(WakeListening, DeviceIdsAreTrimmedAndANewlineFailsAfterTheDetectorStarted) {
  add_mic("desk", "Desk microphone");
  auto started = start("  desk\t");
  ASSERT_FALSE(started) << "only the default microphone delivers here";
  EXPECT_EQ(started.error(), "Wake microphone did not deliver audio before the startup deadline.");
  EXPECT_GE(host_->streams_built(), 1);
  EXPECT_EQ(host_->open_streams("usb"), 0) << "the desk microphone was the one opened";

  {
    std::lock_guard lock(recorded_->mutex);
    recorded_->events.clear();
  }
  auto newline = start("desk\n");
  ASSERT_FALSE(newline);
  EXPECT_EQ(newline.error(), "input device id must not contain newlines");
  EXPECT_EQ(events("voice-wake-state").size(), 1u) << "the capture was stopped";
  EXPECT_GE(requests(), 0u);

  EXPECT_EQ(wl::validate_input_device_id(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(wl::validate_input_device_id(" \u00a0\t").value(), std::nullopt);
  EXPECT_EQ(wl::validate_input_device_id("\u2003usb-1 ").value(), "usb-1");
  EXPECT_EQ(wl::validate_input_device_id("a\rb").error(), "input device id must not contain newlines");
}

TEST_F(WakeListening, WakeListeningAndDictationExcludeEachOther) {
  dictating_ = true;
  auto refused = start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Stop dictation before starting wake listening.");
  dictating_ = false;
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  auto blocked = app_lib::windows_voice_session_whisper::ensure_wake_stopped(*runtime_);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Stop wake listening before starting dictation.");
  auto dictation = dew::start_dictation(*std::make_shared<dew::WindowsStt>(), speech_, {});
  ASSERT_FALSE(dictation);
  EXPECT_EQ(dictation.error(), "Stop wake listening before starting dictation.");
}

TEST_F(WakeListening, AMicrophoneThatDoesNotCloseFailsTheStopAndBlocksUntilALaterStop) {
  // A capture whose microphone never reports closed.
  auto feed = std::make_shared<mc::LiveFeed>();
  feed->stop = std::make_shared<std::atomic<bool>>(false);
  feed->closed_state = std::make_shared<mc::ClosedState>();
  {
    std::lock_guard lock(runtime_->wake_capture_mutex);
    runtime_->wake_capture.capture_id = "cap-stuck";
    runtime_->wake_capture.microphone = feed;
    runtime_->wake_capture.microphone_started = true;
  }
  // Nothing sleeps here: time moves 50 ms at a time until the stop's 3 s wait is over.
  auto timed_stop = [&](std::optional<std::string> id) {
    auto stopping = std::async(std::launch::async, [&] { return wl::stop_wake_listening(app_, id); });
    for (int i = 0; i < 400 && stopping.wait_for(2ms) != std::future_status::ready; ++i) clock_->advance(50ms);
    return stopping.get();
  };
  auto stopped = timed_stop(std::nullopt);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Microphone did not close before the handoff deadline.");
  EXPECT_TRUE(feed->stop->load());
  EXPECT_TRUE(events("voice-wake-state").empty());
  auto refused = wl::start_wake_listening(app_, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Microphone did not close before the handoff deadline.") << "the recorded failure";
  EXPECT_EQ(app_lib::windows_voice_session_whisper::ensure_wake_stopped(*runtime_).error(),
            "Stop wake listening before starting dictation.");

  app_lib::mic_capture_lifecycle::mark_capture_closed(*feed->closed_state);
  auto again = timed_stop("cap-stuck");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->disposition, "accepted");
  EXPECT_EQ(events("voice-wake-state"), (std::vector<json>{{{"capture_id", "cap-stuck"}, {"state", "stopped"}}}));
}

TEST_F(WakeListening, TheExitStepLetsTheMicrophoneGo) {
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  auto d = detector();
  auto releasing = std::async(std::launch::async, [&] {
    app_lib::mic_capture_lifecycle::release_wake_capture(*runtime_);
    return true;
  });
  pumping_ = false;
  drive(releasing);
  EXPECT_TRUE(d->stop->load());
  EXPECT_EQ(host_->open_streams("usb"), 0);
  std::lock_guard lock(runtime_->wake_capture_mutex);
  EXPECT_FALSE(runtime_->wake_capture.capture_id);
}

}  // namespace
}  // namespace capture_test
