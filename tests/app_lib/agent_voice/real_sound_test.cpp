// A spoken reply heard for real: the program's own helper speaks through flite, the reply plays
// through the libpulse audio host into a null sink of a private sound server, parec records the
// sink's monitor, and pocketsphinx (a recogniser nobody here wrote) must find the words, in
// order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include "app_lib/agent_voice/agent_voice.hpp"
#include "app_lib/dictation_engine_windows/speech_app.hpp"
#include "app_lib/voice_runtime.hpp"
#include "base/process/process.hpp"
#include "peers/build_paths.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"
#include "platform/audio/audio_host.hpp"

extern char** environ;

namespace {

namespace pa = platform::audio;
namespace av = app_lib::agent_voice;
using namespace std::chrono_literals;

std::vector<std::string> words_of(std::string text) {
  std::vector<std::string> out;
  std::string w;
  for (char c : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!w.empty()) {
      out.push_back(w);
      w.clear();
    }
  }
  return out;
}

// The longest run of the expected words found in order in the heard ones.
std::size_t in_order(const std::vector<std::string>& expected, const std::vector<std::string>& heard) {
  std::vector<std::vector<std::size_t>> t(expected.size() + 1, std::vector<std::size_t>(heard.size() + 1, 0));
  for (std::size_t i = 1; i <= expected.size(); ++i) {
    for (std::size_t j = 1; j <= heard.size(); ++j) {
      t[i][j] = expected[i - 1] == heard[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
    }
  }
  return t[expected.size()][heard.size()];
}

class RealSound : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"pulseaudio", "parec", "pactl", "flite", "node", "pocketsphinx_continuous"}) {
      if (!base::process::find_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    ::mkdir((dir_ / "run").c_str(), 0700);
    ::mkdir((dir_ / "home").c_str(), 0700);
    runtime_dir_.emplace("XDG_RUNTIME_DIR", (dir_ / "run").string());
    home_.emplace("HOME", (dir_ / "home").string());
    server_env_.emplace("PULSE_SERVER", "unix:" + (dir_ / "native").string());
    server_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--disable-shm=yes",
                     "--load=module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string(),
                     "--load=module-null-sink sink_name=speakers"},
                    dir_ / "server.log");
    if (server_ <= 0) GTEST_SKIP() << "pulseaudio cannot be started";
    std::expected<std::shared_ptr<pa::AudioHost>, std::string> host = std::unexpected(std::string("not tried"));
    if (!peers::poll_until([&] { return (host = pa::pulse_audio_host()).has_value(); }, 10s, 50ms)) {
      GTEST_SKIP() << "the private sound server did not come up: " << host.error();
    }
    app_lib::voice_runtime::VoiceRuntime::Options options;
    options.host = *host;
    options.resources_dir = std::filesystem::path(KORVEL_FIXTURES_DIR).parent_path().parent_path() / "resources";
    options.debug_append = [this](std::string_view, std::string_view line) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    };
    runtime_ = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
    av::AgentVoice::Options o;
    o.temp_dir = dir_ / "audio";
    voice_ = std::make_shared<av::AgentVoice>(runtime_, o);
  }
  void TearDown() override {
    voice_.reset();
    runtime_.reset();
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      int status = 0;
      ::waitpid(server_, &status, 0);
    }
  }

  pid_t spawn(std::vector<std::string> args, const std::filesystem::path& out) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  long sink_latency_usec() {
    std::string out;
    if (FILE* p = ::popen("pactl list sinks 2>/dev/null", "r")) {
      char buffer[4096];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
      ::pclose(p);
    }
    const auto at = out.find("Latency: ");
    return at == std::string::npos ? 1 << 30 : std::atol(out.c_str() + at + 9);
  }

  std::string recognise(const std::filesystem::path& wav) {
    const std::string command = "pocketsphinx_continuous -infile '" + wav.string() + "' -logfn /dev/null 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
      ::pclose(p);
    }
    return out;
  }

  peers::TempDir dir_{"korvel-real-sound"};
  std::optional<peers::ScopedEnv> runtime_dir_, home_, server_env_;
  pid_t server_ = -1;
  std::shared_ptr<app_lib::voice_runtime::VoiceRuntime> runtime_;
  std::shared_ptr<av::AgentVoice> voice_;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

TEST_F(RealSound, AReplySpokenThroughTheHelperIsHeardInOrderOnTheDefaultSink) {
  const std::string text =
      "Please open the door. I want to go home now. The weather is very nice today. Thank you for your help.";
  const auto raw = dir_ / "heard.raw";
  const pid_t recorder = spawn({"parec", "--device=speakers.monitor", "--rate=16000", "--channels=1", "--format=s16le",
                                "--latency-msec=20"},
                               raw);
  ASSERT_GT(recorder, 0);

  // A null sink starts with a 2-second latency and keeps it until its current block has played;
  // the recorder's low latency holds once the sink's own latency has come down.
  peers::wait_until([&] { return sink_latency_usec() < 100000; }, "the null sink's latency comes down", 15s, 50ms);
  auto state = voice_->speak(av::SpeakRequest{text, "george", "real", true, std::nullopt, std::nullopt, std::nullopt});
  std::this_thread::sleep_for(300ms);
  ::kill(recorder, SIGINT);
  int status = 0;
  ::waitpid(recorder, &status, 0);
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(*state, "finished");
  {
    std::lock_guard lock(mutex_);
    int chunks = 0;
    for (auto& l : log_) chunks += l.find("agent voice playback started") != std::string::npos;
    EXPECT_GE(chunks, 2) << "the reply is spoken in more than one chunk";
  }
  // The recording, as a WAV for the recogniser.
  std::ifstream in(raw, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(bytes.size(), 16000u * 2) << "at least a second of sound was recorded";
  app_lib::audio_playback::DecodedClip clip{16000, 1, {}};
  clip.samples.resize(bytes.size() / 2);
  std::memcpy(clip.samples.data(), bytes.data(), clip.samples.size() * 2);
  const auto wav = dir_ / "heard.wav";
  auto encoded = app_lib::audio_playback::encode_wav(clip);
  std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(encoded.data()), static_cast<std::streamsize>(encoded.size()));

  const auto heard = recognise(wav);
  const auto expected = words_of(text);
  const auto found = in_order(expected, words_of(heard));
  EXPECT_GE(found * 10, expected.size() * 7) << "heard: " << heard;
  // The chunks played in order: the last sentence comes after the first.
  const auto heard_words = words_of(heard);
  auto please = std::find(heard_words.begin(), heard_words.end(), "please");
  auto thank = std::find(heard_words.begin(), heard_words.end(), "thank");
  EXPECT_TRUE(please != heard_words.end() && thank != heard_words.end() && please < thank) << "heard: " << heard;
}

TEST_F(RealSound, TheSinkVanishingMidClipLeavesNoStuckPlaybackAndTheReplyGoesOnOnTheNewDefault) {
  peers::wait_until([&] { return sink_latency_usec() < 100000; }, "the null sink's latency comes down", 15s, 50ms);
  std::string text = "This reply is long enough to be playing when its sink goes away.";
  text += " Here is one more sentence of it, spoken after the first.";
  auto spoken = std::async(std::launch::async, [&] {
    return voice_->speak(av::SpeakRequest{text, "george", "gone", true, std::nullopt, std::nullopt, std::nullopt});
  });
  peers::wait_until([&] { return voice_->current_playback_seq().has_value(); }, "the reply plays", 20s);
  ASSERT_EQ(std::system("pactl load-module module-null-sink sink_name=spare >/dev/null && pactl set-default-sink spare && "
                        "pactl unload-module $(pactl list short modules | awk '/sink_name=speakers/{print $1}')"),
            0);
  ASSERT_EQ(spoken.wait_for(60s), std::future_status::ready) << "the reply is not stuck";
  auto state = spoken.get();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, "finished");
  EXPECT_FALSE(voice_->current_playback_seq());
  auto output = voice_->output().current_output(false);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ((*output)->device->id(), "spare");
}

// The program's own sound host (the one it shares with dictation, connected on first use) plays a
// reply on the server's default sink, and the words are heard there.
TEST_F(RealSound, TheSharedSoundHostOfTheProgramPlaysAReply) {
  app_lib::voice_runtime::VoiceRuntime::Options options;
  options.host = app_lib::dictation_engine_windows::lazy_audio_host();
  options.resources_dir = std::filesystem::path(KORVEL_FIXTURES_DIR).parent_path().parent_path() / "resources";
  auto runtime = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
  av::AgentVoice::Options o;
  o.temp_dir = dir_ / "shared-audio";
  auto voice = std::make_shared<av::AgentVoice>(runtime, o);
  const std::string text = "Thank you for your help.";
  const auto raw = dir_ / "shared.raw";
  const pid_t recorder = spawn({"parec", "--device=speakers.monitor", "--rate=16000", "--channels=1", "--format=s16le",
                                "--latency-msec=20"},
                               raw);
  ASSERT_GT(recorder, 0);
  peers::wait_until([&] { return sink_latency_usec() < 100000; }, "the null sink's latency comes down", 15s, 50ms);
  auto state = voice->speak(av::SpeakRequest{text, "george", "shared", true, std::nullopt, std::nullopt, std::nullopt});
  std::this_thread::sleep_for(300ms);  // the sink's last block reaches its monitor
  ::kill(recorder, SIGINT);
  int status = 0;
  ::waitpid(recorder, &status, 0);
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(*state, "finished");
  std::ifstream in(raw, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  app_lib::audio_playback::DecodedClip clip{16000, 1, {}};
  clip.samples.resize(bytes.size() / 2);
  std::memcpy(clip.samples.data(), bytes.data(), clip.samples.size() * 2);
  const auto wav = dir_ / "shared.wav";
  auto encoded = app_lib::audio_playback::encode_wav(clip);
  std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(encoded.data()), static_cast<std::streamsize>(encoded.size()));
  const auto heard = recognise(wav);
  EXPECT_GE(in_order(words_of(text), words_of(heard)) * 10, words_of(text).size() * 7) << "heard: " << heard;
}

}  // namespace
