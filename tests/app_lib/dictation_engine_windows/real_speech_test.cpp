// Real speech through the "system" engine: a sentence spoken by flite is played into a private
// sound server's pipe source, which the engine records and pocketsphinx recognises.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app_lib/dictation_engine_windows/speech_app.hpp"
#include "app_lib/voice_runtime.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"
#include "speech_fixture.hpp"

extern char** environ;

namespace speech_test {
namespace {

constexpr const char* kSentence = "please send the quarterly report to the finance team before friday";

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Word error rate: word-level edit distance over the reference's length.
double word_error_rate(const std::string& reference, const std::string& hypothesis) {
  const auto r = words(reference), h = words(hypothesis);
  std::vector<std::vector<std::size_t>> d(r.size() + 1, std::vector<std::size_t>(h.size() + 1));
  for (std::size_t i = 0; i <= r.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= h.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= r.size(); ++i) {
    for (std::size_t j = 1; j <= h.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (r[i - 1] == h[j - 1] ? 0 : 1)});
    }
  }
  return static_cast<double>(d[r.size()][h.size()]) / static_cast<double>(r.size());
}

TEST(WordErrorRate, CountsSubstitutionsInsertionsAndDeletions) {
  EXPECT_EQ(word_error_rate("a b c d", "a b c d"), 0.0);
  EXPECT_EQ(word_error_rate("a b c d", "a x c"), 0.5);
  EXPECT_EQ(word_error_rate("a b", "a b c d"), 1.0);
}

class RealSpeech : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "run").c_str(), 0700);
    ::mkdir((dir_ / "home").c_str(), 0700);
    runtime_dir_.emplace("XDG_RUNTIME_DIR", (dir_ / "run").string());
    home_.emplace("HOME", (dir_ / "home").string());
    server_env_.emplace("PULSE_SERVER", "unix:" + (dir_ / "native").string());
    if (!std::filesystem::exists("/usr/share/pocketsphinx/model/en-us/en-us.lm.bin")) {
      GTEST_SKIP() << "pocketsphinx-en-us is not installed (scripts/setup installs it)";
    }
    const pid_t flite = spawn({"flite", "-voice", "slt", "-t", kSentence, "-o", wav_path().string()}, "flite.log");
    int status = -1;
    if (flite <= 0 || ::waitpid(flite, &status, 0) != flite || status != 0) {
      GTEST_SKIP() << "flite is not installed (scripts/setup installs it)";
    }
    std::ifstream in(wav_path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto samples = sp::read_wav(bytes);
    ASSERT_TRUE(samples) << samples.error();
    speech_ = std::move(*samples);
    server_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--disable-shm=yes",
                     "--load=module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string(),
                     "--load=module-null-sink sink_name=speakers",
                     "--load=module-pipe-source source_name=mic file=" + fifo().string() + " format=s16le rate=16000 channels=1"},
                    "server.log");
    if (server_ <= 0) GTEST_SKIP() << "pulseaudio cannot be started";
    std::expected<std::shared_ptr<pa::AudioHost>, std::string> host = std::unexpected(std::string("not tried"));
    if (!peers::poll_until([&] { return (host = pa::pulse_audio_host()).has_value(); }, 10s, 50ms)) {
      GTEST_SKIP() << "the private sound server did not come up: " << host.error();
    }
    app_lib::voice_runtime::VoiceRuntime::Options options;
    options.host = *host;
    options.emit = [this](std::string_view event, const nlohmann::json& payload) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
      changed_.notify_all();
      return {};
    };
    app_ = std::make_shared<dew::SpeechApp>();
    app_->runtime = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
    app_->speech = sp::pocketsphinx_backend();
    app_->data_dir = dir_ / "data";
    app_->default_engine = [] { return std::string("system"); };
  }
  void TearDown() override {
    stt_.reset();
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      int status = 0;
      ::waitpid(server_, &status, 0);
    }
  }

  std::filesystem::path fifo() const { return dir_ / "mic.fifo"; }
  std::filesystem::path wav_path() const { return dir_ / "sentence.wav"; }
  pid_t spawn(std::vector<std::string> args, const std::string& log_name) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto log = (dir_ / log_name).string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  // Plays the sentence into the pipe source, with silence before and after it.
  void play() {
    std::vector<std::int16_t> audio(sp::kAudioRate / 2, 0);
    audio.insert(audio.end(), speech_.begin(), speech_.end());
    audio.insert(audio.end(), sp::kAudioRate * 3 / 2, 0);
    ASSERT_TRUE(peers::poll_until([&] { return std::filesystem::exists(fifo()); }, 10s, 20ms));
    const int fd = ::open(fifo().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const auto* p = reinterpret_cast<const char*>(audio.data());
    std::size_t left = audio.size() * 2;
    while (left > 0) {
      const auto n = ::write(fd, p, left);
      ASSERT_GT(n, 0);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  // The first event matching `pred`, waiting at most 20 s (fails loudly at the bound).
  std::optional<Event> wait_for(const std::function<bool(const Event&)>& pred) {
    std::unique_lock lock(mutex_);
    std::optional<Event> found;
    changed_.wait_for(lock, 20s, [&] {
      for (const auto& e : events_) {
        if (pred(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(found) << "no such event came";
    return found;
  }

  peers::TempDir dir_{"korvel-real-speech"};
  std::optional<peers::ScopedEnv> runtime_dir_, home_, server_env_;
  pid_t server_ = -1;
  std::vector<std::int16_t> speech_;
  std::shared_ptr<dew::SpeechApp> app_;
  std::unique_ptr<dew::WindowsStt> stt_ = std::make_unique<dew::WindowsStt>();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

TEST_F(RealSpeech, ADictationOfASpokenSentenceStreamsPartialsAndEndsWithItsWords) {
  ASSERT_EQ(dew::start_dictation_command("main", *stt_, app_, "real", std::nullopt, std::string("mic"), std::nullopt), "system");
  ASSERT_TRUE(wait_for([](const Event& e) { return e.first == "voice-state" && e.second["state"] == "recording"; }));
  play();
  const auto partial = wait_for([](const Event& e) { return e.first == "voice-transcript" && e.second["kind"] == "partial"; });
  ASSERT_TRUE(partial);
  // The silence after the sentence ends its phrase.
  ASSERT_TRUE(wait_for([](const Event& e) { return e.first == "voice-transcript" && e.second["kind"] == "commit"; }));
  ASSERT_TRUE(dew::stop_dictation_command(*stt_, app_));
  const auto final = wait_for([](const Event& e) { return e.first == "voice-transcript" && e.second["kind"] == "final"; });
  ASSERT_TRUE(final);
  const std::string text = final->second["text"];
  EXPECT_LE(word_error_rate(kSentence, text), 0.25) << text;
  EXPECT_EQ(final->second["session_id"], "real");
}

TEST_F(RealSpeech, AWavOfTheSentenceIsTranscribedInOneGo) {
  auto text = sp::pocketsphinx_decode(speech_);
  ASSERT_TRUE(text) << text.error();
  EXPECT_LE(word_error_rate(kSentence, *text), 0.25) << *text;
}

// The program's sound host connects on first use; the recogniser's microphone chosen on it must
// be the one the sound server's connection records from, while the system keeps its default.
TEST_F(RealSpeech, TheProgramsOwnInputChoiceReachesTheSoundServerThroughTheSharedHost) {
  for (std::vector<std::string> args : {std::vector<std::string>{"pactl", "load-module", "module-null-source", "source_name=headset"},
                                        std::vector<std::string>{"pactl", "set-default-source", "mic"}}) {
    const pid_t pactl = spawn(args, "pactl.log");
    int status = -1;
    ASSERT_TRUE(pactl > 0 && ::waitpid(pactl, &status, 0) == pactl && status == 0) << "pactl " << args[1];
  }
  auto host = dew::lazy_audio_host();
  auto input = [&] {
    auto d = host->default_input_device();
    return d ? d->id() : std::string("none");
  };
  const std::string system_default = "mic";
  ASSERT_TRUE(peers::poll_until([&] { return input() == system_default; }, 10s, 20ms)) << "the server's default";
  ASSERT_TRUE(host->set_process_default_input(pa::Role::Console, std::string("headset")));
  EXPECT_EQ(host->process_default_input(), "headset");
  EXPECT_TRUE(peers::poll_until([&] { return input() == "headset"; }, 10s, 20ms)) << "still " << input();
  auto listing = host->capture_endpoints();
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->default_id, system_default) << "the system's default is left alone";
  ASSERT_TRUE(host->set_process_default_input(pa::Role::Console, std::nullopt));
  EXPECT_EQ(input(), system_default);
}

}  // namespace
}  // namespace speech_test
