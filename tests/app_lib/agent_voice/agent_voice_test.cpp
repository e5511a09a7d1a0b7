// Spoken replies against a Node stand-in for the reply-voice helper (tests/peers/
// agent_voice_helper.mjs, steered by words in the reply text) and the simulated audio host,
// whose output device is pulled continuously by a "sound card" thread of the fixture. Each chunk
// of the stand-in is a constant value (chunk K plays (K+1)/10), so what the card heard shows the
// order of the chunks.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app_lib/agent_voice/agent_voice.hpp"
#include "app_lib/agent_voice/process_voice.hpp"
#include "app_lib/dictation_engine_windows/engine.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "app_lib/voice_clock.hpp"
#include "app_lib/voice_assets/pocket.hpp"
#include "app_lib/voice_runtime.hpp"
#include "app_lib/worker_priority.hpp"
#include "base/process/process.hpp"
#include "peers/build_paths.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"
#include "platform/audio/sim_audio_host.hpp"

namespace {

namespace pa = platform::audio;
namespace av = app_lib::agent_voice;
using namespace std::chrono_literals;
using nlohmann::json;

class AgentVoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = base::process::find_program("node");
    if (!node) GTEST_SKIP() << "no node on PATH";
    node_ = node->string();
    const auto stand_in = std::filesystem::path(KORVEL_FIXTURES_DIR).parent_path() / "peers" / "agent_voice_helper.mjs";
    std::filesystem::create_directories(dir_ / "resources" / "agent-voice");
    std::filesystem::create_directories(dir_ / "log");
    std::filesystem::copy_file(stand_in, dir_ / "resources" / "agent-voice" / "korvel-agent-voice.mjs");
    fake_dir_.emplace("KORVEL_FAKE_VOICE_DIR", (dir_ / "log").string());
    prewarm_ms_.emplace("KORVEL_FAKE_VOICE_PREWARM_MS", std::nullopt);
    host_->add_device({.id = "speakers", .name = "Speakers", .config = pa::StreamConfig{16000, 1, pa::SampleFormat::F32}, .output = true});
    host_->set_default_output("speakers");
    app_lib::lib::take_prepared_voice();
    make_voice();
    card_ = std::thread([this] {
      while (!stop_card_.load()) {
        if (card_running_.load()) {
          const std::string device = card_device();
          auto values = host_->pull_output(device, 160);
          std::lock_guard lock(mutex_);
          for (float v : values) {
            const int level = static_cast<int>(std::lround(v * 10));
            if (level != 0 && (heard_.empty() || heard_.back() != std::pair(device, level))) heard_.emplace_back(device, level);
          }
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  void TearDown() override {
    stop_card_.store(true);
    if (card_.joinable()) card_.join();
    voice_.reset();
  }

  // A preparation runs on a thread of its own that holds the voice and reports into this
  // fixture: a test that prepares waits for it before the fixture goes.
  void wait_for_preparations() {
    peers::wait_until([&] { return voice_.use_count() == 1; }, "the voice's preparations to end", 30s);
  }

  void make_voice() {
    app_lib::voice_runtime::VoiceRuntime::Options options;
    options.host = host_;
    options.clock = clock_;
    options.resources_dir = dir_ / "resources";
    options.env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "KORVEL_NODE_BINARY") return node_;
      return std::nullopt;
    };
    options.emit = [this](std::string_view event, const json& payload) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), payload});
      return {};
    };
    options.debug_append = [this](std::string_view channel, std::string_view line) {
      std::lock_guard lock(mutex_);
      if (channel == "voice") log_.emplace_back(line);
    };
    runtime_ = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
    av::AgentVoice::Options o;
    o.temp_dir = dir_ / "audio";
    o.preferred_languages = [] { return std::vector<std::string>{"de"}; };
    o.helper_stderr = [](std::string_view) {};
    voice_ = std::make_shared<av::AgentVoice>(runtime_, o);
  }

  std::string card_device() {
    std::lock_guard lock(mutex_);
    return card_device_;
  }
  std::vector<int> heard_levels() {
    std::lock_guard lock(mutex_);
    std::vector<int> out;
    for (auto& [d, l] : heard_) out.push_back(l);
    return out;
  }
  std::vector<json> states(const std::string& utterance) {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (auto& [e, p] : events_) {
      if (e == "korvel-agent-voice-state" && p["utteranceId"] == utterance) out.push_back(p["state"]);
    }
    return out;
  }
  bool logged(std::string_view needle) {
    std::lock_guard lock(mutex_);
    for (auto& l : log_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> log_matching(std::string_view needle) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& l : log_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> file_lines(const char* name) {
    std::ifstream in(dir_ / "log" / name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  int audio_files() {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir_ / "audio", ec); !ec && it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
  }

  av::SpeakRequest req(std::string text, std::string utterance = "u1") {
    return av::SpeakRequest{std::move(text), "eve", std::move(utterance), true, std::nullopt, std::nullopt, std::nullopt};
  }
  std::future<std::expected<std::string, std::string>> speak_async(av::SpeakRequest r) {
    return std::async(std::launch::async, [this, r] { return voice_->speak(r); });
  }
  void wait_playing() {
    peers::wait_until([&] { return voice_->current_playback_seq().has_value(); }, "a clip plays", 20s);
  }
  template <class T>
  T get(std::future<T>& f, const char* what) {
    if (f.wait_for(30s) != std::future_status::ready) throw peers::WaitTimeout(std::string("gave up waiting: ") + what);
    return f.get();
  }

  peers::TempDir dir_{"korvel-agent-voice"};
  std::string node_;
  std::optional<peers::ScopedEnv> fake_dir_, prewarm_ms_;
  std::shared_ptr<pa::SimAudioHost> host_ = std::make_shared<pa::SimAudioHost>();
  std::shared_ptr<app_lib::voice_clock::ManualVoiceClock> clock_ = std::make_shared<app_lib::voice_clock::ManualVoiceClock>();
  std::shared_ptr<app_lib::voice_runtime::VoiceRuntime> runtime_;
  std::shared_ptr<av::AgentVoice> voice_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
  std::vector<std::string> log_;
  std::vector<std::pair<std::string, int>> heard_;
  std::string card_device_ = "speakers";
  std::thread card_;
  std::atomic<bool> stop_card_{false}, card_running_{true};
};

TEST_F(AgentVoiceTest, ThreeChunksPlayInOrderWithOneStartedAndOneFinished) {
  auto state = voice_->speak(req("#chunks:3 Hello there."));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, "finished");
  EXPECT_EQ(states("u1"), (std::vector<json>{"started", "finished"}));
  EXPECT_EQ(heard_levels(), (std::vector<int>{1, 2, 3}));
  std::vector<std::string> order;
  for (auto& l : log_matching("agent voice ")) {
    for (const char* kind : {"chunk ready", "playback started", "playback finished"}) {
      if (l.find(kind) != std::string::npos) order.push_back(std::string(kind) + " " + l.substr(l.find("chunk_index=") + 12, 1));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"chunk ready 0", "playback started 0", "chunk ready 1", "playback finished 0",
                                             "playback started 1", "chunk ready 2", "playback finished 1",
                                             "playback started 2", "playback finished 2"}));
  EXPECT_EQ(audio_files(), 0) << "played chunks are deleted";
  // The languages the chunks reported reach the page and the warm target.
  EXPECT_EQ(voice_->worker().warm_target()->languages, (std::vector<std::string>{"en", "fr"}));
}

TEST_F(AgentVoiceTest, TheHelperIsToldItsThreadsAndWhereTheInstalledReplyVoicesAre) {
  app_lib::voice_assets::pocket::setup_pocket_root(dir_ / "data");
  const auto root = app_lib::voice_assets::pocket::root_arguments();
  ASSERT_EQ(root.size(), 2u) << "a data folder gives the reply voices a root";
  ASSERT_TRUE(voice_->speak(req("Hello there.")));
  const auto starts = file_lines("starts.log");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].substr(starts[0].find(' ') + 1),
            fmt::format("--worker --threads {} --pocket-root {}", app_lib::worker_priority::helper_thread_count(), root[1]));
}

TEST_F(AgentVoiceTest, ChecksComeBeforeAnyEvent) {
  struct Case {
    const char* text;
    const char* voice;
    const char* error;
  } cases[] = {{"Hello", "Eve", "unknown Korvel voice"}, {" \n\t", "eve", "empty Korvel voice text"}};
  for (const auto& c : cases) {
    auto r = req(c.text, c.voice);
    r.voice = c.voice;
    auto state = voice_->speak(r);
    ASSERT_FALSE(state) << c.text;
    EXPECT_EQ(state.error(), c.error);
    EXPECT_TRUE(states(c.voice).empty());
  }
  EXPECT_TRUE(file_lines("starts.log").empty()) << "no helper is started for a refused reply";
}

TEST_F(AgentVoiceTest, NewerSpeakOrCancelMakesTheOlderReturnCancelled) {
  auto first = speak_async(req("#chunks:3 #dur:2000 one", "a"));
  wait_playing();
  auto second = voice_->speak(req("#chunks:1 two", "b"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "finished");
  auto older = get(first, "the older reply");
  ASSERT_TRUE(older) << older.error();
  EXPECT_EQ(*older, "cancelled");
  EXPECT_EQ(states("a"), (std::vector<json>{"started", "cancelled"}));
  EXPECT_TRUE(logged("agent voice cancel reason=new_prompt"));

  auto third = speak_async(req("#chunks:2 #dur:2000 three", "c"));
  wait_playing();
  const auto before = voice_->sequence();
  ASSERT_TRUE(voice_->cancel(std::nullopt));
  auto cut = get(third, "the cancelled reply");
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, "cancelled");
  EXPECT_TRUE(logged("agent voice cancel reason=explicit request_seq=" + std::to_string(before + 1)));
  EXPECT_FALSE(voice_->current_playback_seq());
  peers::wait_until([&] { return audio_files() == 0; }, "the cut chunks are deleted", 10s);
}

TEST_F(AgentVoiceTest, ADuplicateAnswersCancelledAtOnceAndTheFirstPlaysOn) {
  auto first = speak_async(req("#chunks:2 #dur:300 same", "a"));
  wait_playing();
  auto dup = voice_->speak(req("#chunks:2 #dur:300 same", "b"));
  ASSERT_TRUE(dup);
  EXPECT_EQ(*dup, "cancelled");
  EXPECT_TRUE(states("b").empty());
  EXPECT_TRUE(logged("agent voice speak deduped voice=eve"));
  auto played = get(first, "the first reply");
  ASSERT_TRUE(played);
  EXPECT_EQ(*played, "finished");
  // Once it has ended, the same request is spoken again.
  auto again = voice_->speak(req("#chunks:1 #dur:50 same", "c"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "finished");
}

TEST_F(AgentVoiceTest, AMuteHelperIsKilledByTheCancelWatchdogAndRewarmedAfterwards) {
  auto first = speak_async(req("#chunks:3 #dur:2000 #gap:200 #mute mute", "a"));
  wait_playing();
  const auto pid = voice_->worker().helper_pid();
  ASSERT_TRUE(voice_->cancel(std::nullopt));
  ASSERT_TRUE(clock_->wait_for_sleepers(1)) << "the watchdog sleeps";
  clock_->advance(2400ms);
  EXPECT_EQ(first.wait_for(300ms), std::future_status::timeout) << "not killed before 2.5 s";
  clock_->advance(200ms);
  auto cut = get(first, "the killed reply");
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(*cut, "cancelled");
  EXPECT_EQ(::kill(pid, 0), -1) << "the mute helper is gone";
  // The speech request was cancelled on a killed helper: a new helper is warmed again.
  peers::wait_until([&] { return logged("agent voice re-warm after restart ready"); }, "the re-warm", 20s);
  EXPECT_EQ(file_lines("starts.log").size(), 2u);
  EXPECT_EQ(file_lines("requests.log").back(), R"({"kind":"prewarm","languages":["en"],"voice":"eve"})");
}

TEST_F(AgentVoiceTest, AStepThatIsNotALoadIsKilledAtOnceAndALoadGetsItsCancel) {
  auto killed = speak_async(req("#step:5000 #gap:20000 step", "a"));
  peers::wait_until([&] { return file_lines("requests.log").size() == 1; }, "the request", 20s);
  std::this_thread::sleep_for(100ms);  // the step notice follows the request on the helper's output
  const auto stepping = voice_->worker().helper_pid();
  ASSERT_TRUE(voice_->cancel(std::nullopt));
  auto r = get(killed, "the reply killed at once");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "cancelled");
  EXPECT_EQ(::kill(stepping, 0), -1) << "the stepping helper was killed at once";
  // The killed helper was cancelling a spoken reply: a fresh one is warmed again first.
  peers::wait_until([&] { return logged("agent voice re-warm after restart"); }, "the re-warm", 20s);
  const auto before = file_lines("requests.log").size();

  auto loading = speak_async(req("#step:5000 #load #gap:20000 load", "b"));
  peers::wait_until([&] { return file_lines("requests.log").size() == before + 1; }, "the second request", 20s);
  std::this_thread::sleep_for(100ms);
  const auto pid = voice_->worker().helper_pid();
  ASSERT_TRUE(voice_->cancel(std::nullopt));
  r = get(loading, "the cancelled load");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "cancelled");
  EXPECT_EQ(voice_->worker().helper_pid(), pid) << "the loading helper answered its cancel and lives";
  EXPECT_EQ(file_lines("requests.log").back(), R"({"kind":"cancel"})");
}

TEST_F(AgentVoiceTest, AHelperThatBreaksBeforeTheFirstChunkIsRetriedOnceAndAfterItTheReplyFails) {
  struct Case {
    const char* text;
    std::optional<std::string> error;  // none: finished
    std::size_t helpers;
  } cases[] = {
      {"#die:0 #once dies", std::nullopt, 2},
      {"#garbage #once garbage", std::nullopt, 2},
      {"#die:0 dies twice", "Korvel voice helper exited.", 2},
      {"#chunks:2 #die:1 dies after a chunk", "Korvel voice helper exited.", 1},
      {"#error:boom fails", "boom", 1},
      {"#error:- fails", "Korvel voice synthesis failed.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::filesystem::remove(dir_ / "log" / "first-helper-done");
    std::filesystem::remove(dir_ / "log" / "starts.log");
    voice_.reset();
    make_voice();
    auto state = voice_->speak(req(c.text, c.text));
    if (c.error) {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error(), *c.error);
      EXPECT_EQ(states(c.text).back(), "error");
    } else {
      ASSERT_TRUE(state) << state.error();
      EXPECT_EQ(*state, "finished");
    }
    EXPECT_EQ(file_lines("starts.log").size(), c.helpers);
  }
}

TEST_F(AgentVoiceTest, AChunkThatIsNotAWavEndsTheReplyAndTheRequestIsDrained) {
  auto state = voice_->speak(req("#chunks:3 #badwav bad", "a"));
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().starts_with("decode audio: ")) << state.error();
  EXPECT_EQ(states("a"), (std::vector<json>{"error"}));
  EXPECT_EQ(voice_->worker().busy_state(), app_lib::agent_voice_worker::BusyState::Idle);
  // The helper is still usable.
  auto next = voice_->speak(req("#chunks:1 next", "b"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(file_lines("starts.log").size(), 1u);
}

TEST_F(AgentVoiceTest, OneFileReplyAndALongReply) {
  auto r = req("#chunks:1 one file", "a");
  r.streaming = false;
  auto state = voice_->speak(r);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, "finished");
  EXPECT_EQ(states("a"), (std::vector<json>{"started", "finished"}));
  const auto request = json::parse(file_lines("requests.log").back());
  EXPECT_EQ(request["kind"], "synthesize");
  EXPECT_EQ(std::filesystem::path(request["outputPath"].get<std::string>()).filename().string(),
            "korvel-agent-voice-" + std::to_string(::getpid()) + "-" + std::to_string(voice_->sequence()) + ".wav");
  EXPECT_EQ(audio_files(), 0);

  std::string long_text = "#chunks:2 ";
  while (long_text.size() < 100000) long_text += "A long sentence of the reply. ";
  state = voice_->speak(req(long_text, "b"));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, "finished");
}

TEST_F(AgentVoiceTest, SpeakRequestsFasterThanPlaybackLeaveOnlyTheNewest) {
  std::vector<std::future<std::expected<std::string, std::string>>> replies;
  for (int i = 0; i < 6; ++i) {
    replies.push_back(speak_async(req("#chunks:2 #dur:500 reply " + std::to_string(i), "r" + std::to_string(i))));
    std::this_thread::sleep_for(20ms);
  }
  int finished = 0, cancelled = 0;
  for (auto& f : replies) {
    auto r = get(f, "a reply");
    ASSERT_TRUE(r) << r.error();
    (*r == "finished" ? finished : cancelled)++;
  }
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(cancelled, 5);
  EXPECT_FALSE(voice_->current_playback_seq());
  EXPECT_EQ(voice_->worker().foreground_count(), 0u);
  peers::wait_until([&] { return audio_files() == 0; }, "every chunk file is gone", 10s);
}

TEST_F(AgentVoiceTest, APreparedClipPlaysThroughTheLookahead) {
  auto id = voice_->prepare("#chunks:2 #gap:100 prepared", "eve");
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(id->starts_with(std::to_string(::getpid()) + "-"));
  EXPECT_EQ(voice_->prepare("other", "eve").error(), av::kLookaheadOccupied);
  auto r = req("#chunks:2 #gap:100 prepared", "p");
  r.prepared_id = *id;
  auto state = voice_->speak(r);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, "finished");
  EXPECT_EQ(states("p"), (std::vector<json>{"started", "finished"}));
  EXPECT_TRUE(logged("agent voice supersede reason=lookahead"));
  EXPECT_EQ(heard_levels(), (std::vector<int>{1, 2}));
  EXPECT_EQ(file_lines("requests.log").size(), 1u) << "the clip was not synthesised again";

  // A clip made stale by a cancel is discarded and the reply synthesised anew.
  auto stale = voice_->prepare("#chunks:1 stale", "eve");
  ASSERT_TRUE(stale) << stale.error();
  ASSERT_TRUE(voice_->cancel("test"));
  r = req("#chunks:1 stale", "q");
  r.prepared_id = *stale;
  state = voice_->speak(r);
  ASSERT_TRUE(state);
  EXPECT_TRUE(logged("agent voice cancel reason=new_prompt"));
  EXPECT_FALSE(app_lib::lib::prepared_voice_id());
  wait_for_preparations();
}

TEST_F(AgentVoiceTest, DiscardingAClipWhileItStreamsCancelsItsSynthesis) {
  auto id = voice_->prepare("#chunks:4 #gap:150 discarded", "eve");
  ASSERT_TRUE(id) << id.error();
  app_lib::lib::discard_prepared_voice(*id);
  peers::wait_until([&] { return file_lines("requests.log").back() == R"({"kind":"cancel"})"; },
                    "the helper is told to cancel", 20s);
  peers::wait_until([&] { return voice_->worker().busy_state() == app_lib::agent_voice_worker::BusyState::Idle; },
                    "the cancelled request is drained", 20s);
  peers::wait_until([&] { return audio_files() == 0; }, "the clip's chunks are deleted", 20s);
  // The helper serves the next reply at once.
  auto state = voice_->speak(req("#chunks:1 next", "n"));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(file_lines("starts.log").size(), 1u);
  wait_for_preparations();
}

TEST_F(AgentVoiceTest, AReplyPausedBeforeItsFirstChunkStartsOnResume) {
  auto reply = speak_async(req("#chunks:1 #gap:200 later", "a"));
  peers::wait_until([&] { return file_lines("requests.log").size() == 1; }, "the request", 20s);
  ASSERT_TRUE(voice_->set_playback_paused(true));  // a new reply ends a pause: this one comes after it
  peers::wait_until([&] { return logged("agent voice chunk ready"); }, "the chunk", 20s);
  std::this_thread::sleep_for(100ms);  // a few of the paused start's 20 ms looks
  EXPECT_FALSE(voice_->current_playback_seq()) << "the chunk waits while paused";
  EXPECT_TRUE(states("a").empty());
  ASSERT_TRUE(voice_->set_playback_paused(false));
  auto state = get(reply, "the resumed reply");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, "finished");
  EXPECT_EQ(states("a"), (std::vector<json>{"started", "finished"}));
}

TEST_F(AgentVoiceTest, PreparationChecksItsRequest) {
  std::string six_hundred_umlauts;
  for (int i = 0; i < 600; ++i) six_hundred_umlauts += "\xC3\xA4";
  struct Case {
    std::string text;
    std::string voice;
    std::string error;
  } cases[] = {{"   ", "eve", std::string(av::kInvalidPreparation)},
               {"Hi", "Michael", std::string(av::kInvalidPreparation)},
               {std::string(601, 'a'), "eve", std::string(av::kPreparationTooLong)}};
  for (const auto& c : cases) EXPECT_EQ(voice_->prepare(c.text, c.voice).error(), c.error) << c.text.substr(0, 10);
  auto id = voice_->prepare(six_hundred_umlauts, "eve");
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(logged("text_len=1200"));
  app_lib::lib::discard_prepared_voice(*id);
  wait_for_preparations();
}

TEST_F(AgentVoiceTest, PauseHoldsPlaybackAndTheHoldEndsBySelfAfterSixSeconds) {
  auto reply = speak_async(req("#chunks:2 #dur:300 paused", "a"));
  wait_playing();
  ASSERT_TRUE(voice_->set_playback_paused(true));
  EXPECT_TRUE(logged("agent voice paused request_seq=" + std::to_string(voice_->sequence())));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout) << "held";
  ASSERT_TRUE(voice_->set_playback_paused(true)) << "a second pause extends the hold";
  ASSERT_TRUE(clock_->wait_for_sleepers(2));
  clock_->advance(5s);
  EXPECT_FALSE(logged("agent voice hold expired"));
  clock_->advance(1s);
  peers::wait_until([&] { return logged("agent voice hold expired"); }, "the hold's end", 10s);
  auto state = get(reply, "the held reply");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, "finished");
  EXPECT_EQ(log_matching("agent voice hold expired").size(), 1u);
  EXPECT_EQ(heard_levels(), (std::vector<int>{1, 2}));

  // A resume before the hold ends leaves the timer nothing to do; a resume while not paused logs nothing.
  ASSERT_TRUE(voice_->set_playback_paused(true));
  ASSERT_TRUE(voice_->set_playback_paused(false));
  EXPECT_TRUE(logged("agent voice resumed request_seq=-"));
  const auto resumed = log_matching("agent voice resumed").size();
  ASSERT_TRUE(voice_->set_playback_paused(false));
  EXPECT_EQ(log_matching("agent voice resumed").size(), resumed);
  clock_->advance(7s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log_matching("agent voice hold expired").size(), 1u);
}

TEST_F(AgentVoiceTest, PlaybackFollowsTheDefaultOutputAndAStalledOutputIsReopened) {
  ASSERT_TRUE(voice_->speak(req("#chunks:1 on speakers", "a")));
  host_->add_device({.id = "headset", .name = "Headset", .config = pa::StreamConfig{48000, 2, pa::SampleFormat::F32}, .output = true},
                    false);
  {
    std::lock_guard lock(mutex_);
    card_device_ = "headset";
  }
  host_->set_default_output("headset");
  ASSERT_TRUE(voice_->speak(req("#chunks:1 on the headset", "b")));
  {
    std::lock_guard lock(mutex_);
    ASSERT_FALSE(heard_.empty());
    EXPECT_EQ(heard_.front().first, "speakers");
    EXPECT_EQ(heard_.back().first, "headset");
  }
  peers::wait_until([&] { return host_->output_streams("speakers") == 0; }, "the old output closes", 10s);

  // The card stops taking samples: after just over a second the clip ends and the next one opens
  // the device again.
  card_running_.store(false);
  const int built = host_->streams_built();
  auto stalled = speak_async(req("#chunks:1 #dur:500 stalled", "c"));
  wait_playing();
  std::this_thread::sleep_for(50ms);
  clock_->advance(1001ms);
  auto state = get(stalled, "the stalled clip");
  ASSERT_TRUE(state) << state.error();
  card_running_.store(true);
  ASSERT_TRUE(voice_->speak(req("#chunks:1 after the stall", "d")));
  EXPECT_GT(host_->streams_built(), built);
}

TEST_F(AgentVoiceTest, WithoutAnOutputDeviceEveryClipFailsFastUntilOneIsPlugged) {
  host_->unplug("speakers");
  auto state = voice_->speak(req("#chunks:1 nowhere", "a"));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "open audio output: NoDevice");
  EXPECT_EQ(states("a"), (std::vector<json>{"error"}));
  host_->add_device({.id = "speakers", .name = "Speakers", .config = pa::StreamConfig{16000, 1, pa::SampleFormat::F32}, .output = true});
  host_->set_default_output("speakers");
  state = voice_->speak(req("#chunks:1 back", "b"));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, "finished");
}

TEST_F(AgentVoiceTest, APrewarmIsPreemptedByASpokenReply) {
  EXPECT_EQ(voice_->prewarm({"en"}, "Eve").error(), "unknown Korvel voice");
  prewarm_ms_.emplace("KORVEL_FAKE_VOICE_PREWARM_MS", "20000");
  auto prewarm = std::async(std::launch::async, [this] { return voice_->prewarm({}, "eve"); });
  peers::wait_until([&] { return file_lines("requests.log").size() == 1; }, "the prewarm request", 20s);
  EXPECT_EQ(file_lines("requests.log")[0], R"({"kind":"prewarm","languages":["de"],"voice":"eve"})");
  auto state = voice_->speak(req("#chunks:1 reply", "a"));
  ASSERT_TRUE(state) << state.error();
  auto warmed = get(prewarm, "the preempted prewarm");
  EXPECT_TRUE(warmed);
  EXPECT_TRUE(logged("agent voice prewarm preempted duration_ms="));
  ASSERT_TRUE(voice_->warm_up());
  EXPECT_TRUE(logged("agent voice warm-up ready duration_ms="));
  EXPECT_EQ(file_lines("requests.log").back(), R"({"kind":"warm"})");
}

TEST_F(AgentVoiceTest, TheCommandsReachTheSpokenReplies) {
  app_lib::agent_voice::install_process_agent_voice(voice_);
  auto app = command_test::make_app();
  // Several replies in flight on the runtime's blocking pool: the newest wins.
  auto older = app.invoke("main", "korvel_agent_voice_speak",
                          json{{"text", "#chunks:2 #dur:1000 older"}, {"voice", "eve"}, {"utteranceId", "a"}});
  wait_playing();
  auto newer = app.invoke("main", "korvel_agent_voice_speak",
                          json{{"text", "#chunks:1 newer"}, {"voice", "eve"}, {"utteranceId", "b"}, {"streaming", nullptr}});
  ASSERT_EQ(newer.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(older.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(command_test::text(newer.get()), "\"finished\"");
  EXPECT_EQ(command_test::text(older.get()), "\"cancelled\"");
  EXPECT_EQ(command_test::text(command_test::call(app, "korvel_audio_cancel", json::object())), "null");
  EXPECT_TRUE(logged("agent voice cancel reason=explicit"));
  EXPECT_EQ(command_test::text(command_test::call(app, "korvel_agent_voice_pause")), "null");
  EXPECT_EQ(command_test::text(command_test::call(app, "korvel_agent_voice_resume")), "null");
  EXPECT_EQ(command_test::text(command_test::call(app, "tts_pipeline_log", json{{"msg", "hi \"there\""}})), "null");
  EXPECT_TRUE(logged("agent voice pipeline hi \"there\""));
  auto refused = app.invoke("main", "korvel_agent_voice_prewarm", json{{"languages", json::array()}, {"voice", "Eve"}});
  ASSERT_EQ(refused.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(command_test::text(refused.get()), "error: unknown Korvel voice");
  app_lib::agent_voice::install_process_agent_voice(nullptr);
}

TEST_F(AgentVoiceTest, TheSpokenRepliesSpeakThroughTheVoiceStateOfTheDictationEngines) {
  app_lib::agent_voice::install_process_agent_voice(nullptr);
  auto app = command_test::make_app();
  auto engines = std::make_shared<app_lib::dictation_engine_windows::SpeechApp>();
  engines->runtime = runtime_;
  ASSERT_TRUE(app.manage(engines));
  auto shared = app_lib::agent_voice::process_agent_voice(app);
  EXPECT_EQ(&shared->runtime(), runtime_.get());
  EXPECT_EQ(app_lib::agent_voice::process_agent_voice(app), shared) << "made once";
  auto spoken = app.invoke("main", "korvel_agent_voice_speak",
                           json{{"text", "#chunks:2 shared"}, {"voice", "eve"}, {"utteranceId", "s"}});
  ASSERT_EQ(spoken.wait_for(30s), std::future_status::ready) << "the reply ends";
  EXPECT_EQ(command_test::text(spoken.get()), "\"finished\"");
  EXPECT_EQ(heard_levels(), (std::vector<int>{1, 2})) << "played on the engines' sound host";
  app_lib::agent_voice::install_process_agent_voice(nullptr);
}

}  // namespace
