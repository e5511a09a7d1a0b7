// The wake phrase for real: speech synthesised by flite (and espeak-ng for the measurement) is
// played into a private sound server's pipe source, which wake listening records and the real
// wake worker (resources/agent-voice/korvel-wake.mjs on pocketsphinx's keyphrase search) judges.
// The phrase raises "voice-wake"; other speech does not.
//
// KORVEL_WAKE_MEASURE=1 also runs the measurement: the phrase in every flite voice and several
// espeak-ng voices, and other sentences, counted and printed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <deque>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app_lib/dictation_engine_windows/engine.hpp"
#include "app_lib/voice_runtime.hpp"
#include "app_lib/wake_listener/wake_listener.hpp"
#include "base/process/process.hpp"
#include "peers/build_paths.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"
#include "platform/audio/audio_host.hpp"

extern char** environ;

namespace real_wake_test {
namespace {

namespace wl = app_lib::wake_listener;
namespace dew = app_lib::dictation_engine_windows;
namespace pa = platform::audio;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint32_t kRate = 16000;
constexpr const char* kPhrase = "hey korvel";
const std::vector<std::string> kOtherSpeech = {
    "the quick brown fox jumps over the lazy dog",
    "hey carol can you call me later",
    "the cover of the novel was very colourful",
    "please open the file and save it to my documents folder",
};

// 16-bit mono PCM of a RIFF/WAVE file at any rate, resampled linearly to 16 kHz.
std::vector<std::int16_t> read_speech(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), {});
  auto u32 = [&](std::size_t at) { return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 | std::uint32_t(b[at + 3]) << 24; };
  if (b.size() < 12 || std::string(b.begin(), b.begin() + 4) != "RIFF") return {};
  std::uint32_t rate = 0;
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::string id(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at) + 4);
    const std::size_t size = u32(at + 4);
    if (id == "fmt ") rate = u32(at + 12);
    if (id == "data") {
      std::vector<std::int16_t> raw;
      for (std::size_t i = at + 8; i + 1 < std::min(b.size(), at + 8 + size); i += 2) {
        raw.push_back(static_cast<std::int16_t>(b[i] | b[i + 1] << 8));
      }
      if (rate == kRate || rate == 0 || raw.empty()) return raw;
      std::vector<std::int16_t> out;
      const double step = static_cast<double>(rate) / kRate;
      for (double p = 0; p + 1 < raw.size(); p += step) {
        const auto i = static_cast<std::size_t>(p);
        const double f = p - static_cast<double>(i);
        out.push_back(static_cast<std::int16_t>(raw[i] * (1 - f) + raw[i + 1] * f));
      }
      return out;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

class RealWake : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"pulseaudio", "flite", "node", "pocketsphinx_continuous"}) {
      if (!base::process::find_program(program)) GTEST_SKIP() << program << " is not installed (scripts/setup installs it)";
    }
    ::mkdir((dir_.path() / "run").c_str(), 0700);
    ::mkdir((dir_.path() / "home").c_str(), 0700);
    runtime_dir_.emplace("XDG_RUNTIME_DIR", (dir_.path() / "run").string());
    home_.emplace("HOME", (dir_.path() / "home").string());
    server_env_.emplace("PULSE_SERVER", "unix:" + (dir_.path() / "native").string());
    server_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--disable-shm=yes",
                     "--load=module-native-protocol-unix auth-anonymous=1 socket=" + (dir_.path() / "native").string(),
                     "--load=module-null-sink sink_name=speakers",
                     "--load=module-pipe-source source_name=mic file=" + fifo().string() +
                         " format=s16le rate=16000 channels=1"});
    ASSERT_GT(server_, 0);
    std::expected<std::shared_ptr<pa::AudioHost>, std::string> host = std::unexpected(std::string("not tried"));
    if (!peers::poll_until([&] { return (host = pa::pulse_audio_host()).has_value(); }, 10s, 50ms)) {
      GTEST_SKIP() << "the private sound server did not come up: " << host.error();
    }
    ASSERT_TRUE(peers::poll_until([&] { return std::filesystem::exists(fifo()); }, 10s, 20ms)) << "no pipe source";
    feeder_ = std::thread([this] { feed(); });

    app_lib::voice_runtime::VoiceRuntime::Options options;
    options.host = *host;
    options.resources_dir = std::filesystem::path(KORVEL_FIXTURES_DIR).parent_path().parent_path() / "resources";
    options.emit = [this](std::string_view event, const json& payload) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
      changed_.notify_all();
      return {};
    };
    auto speech = std::make_shared<dew::SpeechApp>();
    speech->runtime = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
    app_ = std::make_shared<wl::WakeApp>();
    app_->speech = speech;
  }
  void TearDown() override {
    if (app_) (void)wl::stop_wake_listening(app_, std::nullopt);
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    if (feeder_.joinable()) feeder_.join();
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      int status = 0;
      ::waitpid(server_, &status, 0);
    }
  }

  std::filesystem::path fifo() const { return dir_.path() / "mic.fifo"; }
  pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto log = (dir_.path() / "programs.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  bool run(std::vector<std::string> args) {
    const pid_t pid = spawn(std::move(args));
    int status = -1;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && status == 0;
  }
  // Speech of one synthesiser and voice as 16 kHz samples.
  std::vector<std::int16_t> say(const std::string& text, const std::string& synthesiser, const std::string& voice) {
    const auto wav = dir_.path() / ("clip" + std::to_string(clips_++) + ".wav");
    const bool made = synthesiser == "flite" ? run({"flite", "-voice", voice, "-t", text, "-o", wav.string()})
                                             : run({"espeak-ng", "-v", voice, "-w", wav.string(), text});
    EXPECT_TRUE(made) << synthesiser << " " << voice;
    return read_speech(wav);
  }

  // The microphone: the queued audio in real time, 20 ms at a time, silence when there is none.
  void feed() {
    const int fd = ::open(fifo().c_str(), O_WRONLY);
    if (fd < 0) return;
    auto next = std::chrono::steady_clock::now();
    std::vector<std::int16_t> chunk(kRate / 50);
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (changed_.wait_until(lock, next, [&] { return ending_; })) break;
        for (auto& s : chunk) {
          s = queued_.empty() ? 0 : queued_.front();
          if (!queued_.empty()) queued_.pop_front();
        }
      }
      if (::write(fd, chunk.data(), chunk.size() * 2) < 0) break;
      next += 20ms;
    }
    ::close(fd);
  }
  // Queues speech followed by `silence`; answers when it will have been played.
  std::chrono::steady_clock::time_point play(const std::vector<std::int16_t>& speech, std::chrono::milliseconds silence) {
    std::lock_guard lock(mutex_);
    queued_.insert(queued_.end(), speech.begin(), speech.end());
    queued_.insert(queued_.end(), static_cast<std::size_t>(silence.count()) * kRate / 1000, 0);
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(queued_.size() * 1000 / kRate);
  }
  std::size_t wakes() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [](const auto& e) { return e.first == "voice-wake"; }));
  }
  // Waits until `until` (real time); true as soon as the count of "voice-wake" passes `count`.
  bool wake_after(std::size_t count, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, until, [&] {
      return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [](const auto& e) {
               return e.first == "voice-wake";
             })) > count;
    });
  }
  void start_listening() {
    auto started = wl::start_wake_listening(app_, std::string("mic"));
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(started->disposition, "accepted");
  }

  peers::TempDir dir_{"korvel-real-wake"};
  std::optional<peers::ScopedEnv> runtime_dir_, home_, server_env_;
  pid_t server_ = -1;
  std::thread feeder_;
  std::shared_ptr<wl::WakeApp> app_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::int16_t> queued_;
  bool ending_ = false;
  std::vector<std::pair<std::string, json>> events_;
  int clips_ = 0;
};

TEST_F(RealWake, ThePhraseRaisesVoiceWakeAndOtherSpeechDoesNot) {
  start_listening();
  const auto phrase = say(kPhrase, "flite", "awb");
  ASSERT_FALSE(phrase.empty());
  // The phrase is heard at the end of its utterance, a little after it was said.
  ASSERT_TRUE(wake_after(0, play(phrase, 1500ms) + 3s)) << "the phrase raised no \"voice-wake\"";
  {
    std::lock_guard lock(mutex_);
    const auto& wake = std::find_if(events_.begin(), events_.end(), [](const auto& e) { return e.first == "voice-wake"; })->second;
    EXPECT_EQ(wake["detected"], true);
    EXPECT_GE(wake["audio_seq"].get<std::uint64_t>(), 1u);
  }
  const auto heard = wakes();
  std::chrono::steady_clock::time_point played{};
  for (const auto& text : kOtherSpeech) played = play(say(text, "flite", "awb"), 1000ms);
  EXPECT_FALSE(wake_after(heard, played + 2s)) << "other speech raised \"voice-wake\"";
  std::lock_guard lock(mutex_);
  for (const auto& [event, payload] : events_) EXPECT_NE(event, "voice-wake-state") << payload.dump();
}

TEST_F(RealWake, Measurement) {
  if (!std::getenv("KORVEL_WAKE_MEASURE")) GTEST_SKIP() << "set KORVEL_WAKE_MEASURE=1 to measure";
  start_listening();
  struct Voice {
    std::string synthesiser, voice;
  };
  const std::vector<Voice> voices = {{"flite", "kal16"}, {"flite", "awb"},   {"flite", "rms"},     {"flite", "slt"},
                                     {"flite", "kal"},   {"espeak-ng", "en-us"}, {"espeak-ng", "en-gb"},
                                     {"espeak-ng", "en-us+f3"}, {"espeak-ng", "en-gb-x-rp"}};
  std::map<std::string, std::pair<int, int>> hits;  // synthesiser: (heard, said)
  for (const auto& v : voices) {
    for (int round = 0; round < 2; ++round) {
      const auto before = wakes();
      const bool heard = wake_after(before, play(say(kPhrase, v.synthesiser, v.voice), 1500ms) + 2s);
      if (heard) (void)wake_after(before + 1, std::chrono::steady_clock::now() + 500ms);
      std::printf("phrase %s %s round %d: %s\n", v.synthesiser.c_str(), v.voice.c_str(), round, heard ? "heard" : "missed");
      std::fflush(stdout);
      hits[v.synthesiser].first += heard;
      hits[v.synthesiser].second += 1;
    }
  }
  int alarms = 0, sentences = 0;
  for (const auto& v : voices) {
    for (const auto& text : kOtherSpeech) {
      const auto before = wakes();
      const bool heard = wake_after(before, play(say(text, v.synthesiser, v.voice), 1000ms) + 1500ms);
      if (heard) std::printf("false alarm: %s %s \"%s\"\n", v.synthesiser.c_str(), v.voice.c_str(), text.c_str());
      alarms += heard;
      ++sentences;
    }
  }
  for (const auto& [synthesiser, counts] : hits) {
    std::printf("%s: the phrase heard %d of %d times\n", synthesiser.c_str(), counts.first, counts.second);
  }
  std::printf("false alarms: %d in %d other sentences\n", alarms, sentences);
}

}  // namespace
}  // namespace real_wake_test
