// The system voices: the voice list as espeak-ng prints it, and utterances spoken through a
// stand-in synthesiser (a script that answers like espeak-ng) or espeak-ng itself, played on the
// simulated audio host's output, which a "sound card" thread of the fixture pulls.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "app_lib/audio_playback/wav.hpp"
#include "app_lib/windows_tts/windows_tts.hpp"
#include "app_lib/voice_runtime.hpp"
#include "base/process/process.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"
#include "platform/audio/sim_audio_host.hpp"

namespace {

namespace pa = platform::audio;
namespace sv = app_lib::windows_tts;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(SystemVoiceList, ReadsEspeakNgsVoiceTable) {
  const auto voices = sv::parse_voice_list(
      "Pty Language       Age/Gender VoiceName          File                 Other Languages\n"
      " 5  af              --/M      Afrikaans          gmw/af\n"
      " 2  en-gb           --/F      English_(Great_Britain) gmw/en     (en 2)\n"
      " 5  xx              --/-      Neural_Voice       art/xx\n"
      " 5  yy              --/M      natural_voice      art/yy\n"
      "garbage line\n"
      " 5  zz\n");
  ASSERT_EQ(voices.size(), 4u);
  EXPECT_EQ(sv::to_json(voices[0]).dump(),
            R"({"id":"gmw/af","name":"Afrikaans","lang":"af","quality":"standard","novelty":false,"gender":"male","description":""})");
  EXPECT_EQ(voices[1].name, "English (Great Britain)");
  EXPECT_EQ(voices[1].gender, "female");
  EXPECT_EQ(voices[1].description, "also (en 2)");
  EXPECT_EQ(voices[2].quality, "natural");
  EXPECT_EQ(voices[2].gender, "");
  EXPECT_EQ(voices[3].quality, "standard") << "only a capitalised Natural counts";
}

class SystemVoicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_->add_device({.id = "speakers", .name = "Speakers", .config = pa::StreamConfig{16000, 1, pa::SampleFormat::F32}, .output = true});
    host_->set_default_output("speakers");
    app_lib::voice_runtime::VoiceRuntime::Options options;
    options.host = host_;
    options.emit = [this](std::string_view event, const json& payload) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), payload});
      return {};
    };
    runtime_ = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
    output_ = std::make_shared<app_lib::audio_playback::AudioOutput>(runtime_);
    // One second of a constant level: what the stand-in "speaks".
    app_lib::audio_playback::DecodedClip clip{16000, 1, std::vector<std::int16_t>(16000, 8000)};
    auto bytes = app_lib::audio_playback::encode_wav(clip);
    std::ofstream(dir_ / "speech.wav", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(dir_ / "espeak") << "#!/bin/sh\n"
                                      "if [ \"$1\" = --voices ]; then\n"
                                      "  echo 'Pty Language Age/Gender VoiceName File Other Languages'\n"
                                      "  echo ' 5  en  --/M  English  gmw/en'\n"
                                      "  exit 0\n"
                                      "fi\n"
                                      "echo \"$@\" >> '" + (dir_ / "args.log").string() + "'\n"
                                      "cat > /dev/null\n"
                                      "[ -f '" + (dir_ / "slow").string() + "' ] && sleep 1\n"
                                      "cat '" + (dir_ / "speech.wav").string() + "'\n";
    ::chmod((dir_ / "espeak").c_str(), 0755);
    voices_ = std::make_shared<sv::WindowsTts>(runtime_, output_, sv::WindowsTts::Options{(dir_ / "espeak").string()});
    card_ = std::thread([this] {
      while (!stop_.load()) {
        if (card_running_.load()) (void)host_->pull_output("speakers", 160);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  void TearDown() override {
    stop_.store(true);
    card_.join();
  }
  std::vector<json> states(const json& utterance) {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (auto& [e, p] : events_) {
      if (e == "korvel-agent-voice-state" && p["utteranceId"] == utterance) out.push_back(p["state"]);
    }
    return out;
  }
  void wait_final(const json& utterance) {
    peers::wait_until(
        [&] {
          auto s = states(utterance);
          return !s.empty() && s.back() != "started";
        },
        "the utterance's final state", 20s);
  }

  peers::TempDir dir_{"korvel-system-voices"};
  std::shared_ptr<pa::SimAudioHost> host_ = std::make_shared<pa::SimAudioHost>();
  std::shared_ptr<app_lib::voice_runtime::VoiceRuntime> runtime_;
  std::shared_ptr<app_lib::audio_playback::AudioOutput> output_;
  std::shared_ptr<sv::WindowsTts> voices_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
  std::thread card_;
  std::atomic<bool> stop_{false}, card_running_{true};
};

TEST_F(SystemVoicesTest, ANewerUtteranceOrACancelEndsTheOlderOne) {
  ASSERT_TRUE(voices_->speak("one", "gmw/en", "a"));
  peers::wait_until([&] { return states("a").size() == 1; }, "the first utterance starts", 20s);
  ASSERT_TRUE(voices_->speak("two", "", "b"));
  wait_final("a");
  EXPECT_EQ(states("a"), (std::vector<json>{"started", "cancelled"}));
  peers::wait_until([&] { return states("b").size() == 1; }, "the second utterance starts", 20s);
  voices_->cancel();
  wait_final("b");
  EXPECT_EQ(states("b"), (std::vector<json>{"started", "cancelled"}));

  ASSERT_TRUE(voices_->speak("three", "", std::nullopt));
  wait_final(nullptr);
  EXPECT_EQ(states(nullptr), (std::vector<json>{"started", "finished"})) << "no utterance id: null in every event";

  std::ifstream args(dir_ / "args.log");
  std::vector<std::string> lines;
  for (std::string l; std::getline(args, l);) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{"--stdout -v gmw/en", "--stdout", "--stdout"}));
}

TEST_F(SystemVoicesTest, CancelWhileSynthesisingAndVoicesThatAreNotThere) {
  std::ofstream(dir_ / "slow") << "";
  ASSERT_TRUE(voices_->speak("slow", "no/such-voice", "a"));
  std::this_thread::sleep_for(100ms);
  voices_->cancel();
  wait_final("a");
  EXPECT_EQ(states("a"), (std::vector<json>{"cancelled"})) << "cancelled as soon as synthesis ends, without playing";
  std::ifstream args(dir_ / "args.log");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "--stdout") << "an unknown voice speaks with the default";

  std::filesystem::remove(dir_ / "slow");
  host_->unplug("speakers");
  ASSERT_TRUE(voices_->speak("nowhere", "", "b"));
  wait_final("b");
  EXPECT_EQ(states("b"), (std::vector<json>{"error"}));
}

TEST_F(SystemVoicesTest, EspeakNgListsItsVoicesAndSpeaksOne) {
  if (!base::process::find_program("espeak-ng")) GTEST_SKIP() << "espeak-ng is not installed";
  auto real = std::make_shared<sv::WindowsTts>(runtime_, output_, sv::WindowsTts::Options{});
  ASSERT_TRUE(real->list());
  peers::wait_until(
      [&] {
        std::lock_guard lock(mutex_);
        return std::any_of(events_.begin(), events_.end(), [](auto& e) { return e.first == "korvel-system-voices"; });
      },
      "the voice list", 20s);
  json list;
  {
    std::lock_guard lock(mutex_);
    for (auto& [e, p] : events_) {
      if (e == "korvel-system-voices") list = p["voices"];
    }
  }
  ASSERT_GT(list.size(), 10u);
  auto english = std::find_if(list.begin(), list.end(), [](const json& v) { return v["lang"] == "en-us"; });
  ASSERT_NE(english, list.end()) << list.dump();
  std::atomic<float> loudest{0};
  card_running_.store(false);
  std::thread listener([&] {
    while (!stop_.load()) {
      for (float v : host_->pull_output("speakers", 160)) loudest.store(std::max(loudest.load(), std::fabs(v)));
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(real->speak("Hello from the system voice.", (*english)["id"].get<std::string>(), "real"));
  wait_final("real");
  stop_.store(true);
  listener.join();
  EXPECT_EQ(states("real"), (std::vector<json>{"started", "finished"}));
  EXPECT_GT(loudest.load(), 0.05f) << "the utterance was heard";
}

}  // namespace
