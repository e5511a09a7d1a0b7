// Microphone captures through the libpulse audio host against a real, private sound server: a
// pipe source fed from a WAV file is the microphone, a null sink the output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_lib/companion_core/desktop_media_smtc_windows.hpp"
#include "app_lib/desktop_consent/microphone_use.hpp"
#include "app_lib/dictation_engine_windows/speech_app.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "app_lib/mic_capture/endpoint_override.hpp"
#include "app_lib/mic_capture/mic_capture.hpp"
#include "app_lib/voice_runtime.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"
#include "platform/audio/audio_host.hpp"
#include "platform/media/simulated_media.hpp"

extern char** environ;

namespace {

namespace pa = platform::audio;
namespace mc = app_lib::mic_capture;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;

// A known signal: a ramp through most of the 16-bit range, so a lost or moved sample shows.
std::vector<std::int16_t> known_samples(std::size_t count, int seed) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>(((i * 37 + seed * 1000) % 60000) - 30000);
  return out;
}

// A mono 16-bit WAV file, and its data read back from it the way a player would.
std::vector<char> wav_bytes(const std::vector<std::int16_t>& samples) {
  const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<char> out;
  auto put = [&](const void* p, std::size_t n) { out.insert(out.end(), static_cast<const char*>(p), static_cast<const char*>(p) + n); };
  auto u32 = [&](std::uint32_t v) { put(&v, 4); };
  auto u16 = [&](std::uint16_t v) { put(&v, 2); };
  put("RIFF", 4), u32(36 + data), put("WAVE", 4), put("fmt ", 4), u32(16), u16(1), u16(1), u32(kRate), u32(kRate * 2),
      u16(2), u16(16), put("data", 4), u32(data);
  put(samples.data(), data);
  return out;
}

class PulseCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "run").c_str(), 0700);
    ::mkdir((dir_ / "home").c_str(), 0700);
    runtime_dir_.emplace("XDG_RUNTIME_DIR", (dir_ / "run").string());
    home_.emplace("HOME", (dir_ / "home").string());
    server_env_.emplace("PULSE_SERVER", "unix:" + (dir_ / "native").string());
    start_server();
    if (server_ <= 0) GTEST_SKIP() << "pulseaudio cannot be started (is it installed?)";
    std::expected<std::shared_ptr<pa::AudioHost>, std::string> host = std::unexpected(std::string("not tried"));
    if (!peers::poll_until([&] { return (host = pa::pulse_audio_host()).has_value(); }, 10s, 50ms)) {
      GTEST_SKIP() << "the private sound server did not come up: " << host.error() << "\n" << server_log();
    }
    host_ = *host;
    app_lib::voice_runtime::VoiceRuntime::Options options;
    options.host = host_;
    options.emit = [this](std::string_view event, const nlohmann::json& payload) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
      return {};
    };
    runtime_ = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
  }
  void TearDown() override {
    feed_.reset();
    stop_server();
  }

  void start_server() {
    std::vector<std::string> args = {
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--disable-shm=yes",
        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string(),
        "--load=module-null-sink sink_name=speakers",
        "--load=module-pipe-source source_name=mic file=" + fifo().string() + " format=s16le rate=48000 channels=1"};
    args.insert(args.end(), extra_loads_.begin(), extra_loads_.end());
    server_ = spawn(std::move(args));
  }
  void stop_server() {
    if (server_ <= 0) return;
    ::kill(server_, SIGTERM);
    int status = 0;
    ::waitpid(server_, &status, 0);
    server_ = -1;
  }
  std::filesystem::path fifo() const { return dir_ / "mic.fifo"; }
  std::string server_log() const {
    std::ifstream in(dir_ / "server.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto log = (dir_ / "server.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // Writes the WAV file's data chunk into the pipe source, as a player of the file would.
  void feed(const std::vector<std::int16_t>& samples) { feed_into(fifo(), samples); }
  void feed_into(const std::filesystem::path& pipe, const std::vector<std::int16_t>& samples) {
    const auto wav = wav_bytes(samples);
    ASSERT_TRUE(peers::poll_until([&] { return std::filesystem::exists(pipe); }, 10s, 20ms)) << server_log();
    const int fd = ::open(pipe.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const char* p = wav.data() + 44;
    std::size_t left = wav.size() - 44;
    while (left > 0) {
      const auto n = ::write(fd, p, left);
      ASSERT_GT(n, 0);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  std::uint64_t received() {
    std::lock_guard lock(recording_->mutex);
    return recording_->samples_received;
  }
  std::vector<float> recorded() {
    std::lock_guard lock(recording_->mutex);
    std::vector<float> out;
    for (const auto& c : recording_->chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
  }
  int count_events(const std::string& value) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [e, p] : events_) n += e == "voice-capture-state" && p["value"] == value;
    return n;
  }

  void open_recording() {
    recording_ = std::make_shared<mc::RecordingBuffer>();
    feed_.emplace(app_lib::windows_voice_session_whisper::open_whisper_capture(
        *runtime_, mc::InputChoice::explicit_id("mic"), mc::CapturePurpose::Recording, recording_, [this] { lost_ = true; }));
  }

  peers::TempDir dir_{"korvel-pulse-capture"};
  std::vector<std::string> extra_loads_;  // more --load arguments of the server
  std::optional<peers::ScopedEnv> runtime_dir_, home_, server_env_;
  pid_t server_ = -1;
  std::shared_ptr<pa::AudioHost> host_;
  std::shared_ptr<app_lib::voice_runtime::VoiceRuntime> runtime_;
  std::shared_ptr<mc::RecordingBuffer> recording_;
  std::optional<mc::LiveFeed> feed_;
  std::atomic<bool> lost_{false};
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

TEST_F(PulseCapture, TheDevicesAreTheServersSourcesWithTheSinkMonitorAsLoopback) {
  auto listing = host_->capture_endpoints();
  ASSERT_TRUE(listing) << listing.error();
  ASSERT_EQ(listing->endpoints.size(), 1u) << "monitors are not microphones";
  EXPECT_EQ(listing->endpoints[0].id, "mic");
  EXPECT_EQ(listing->endpoints[0].enumerator, "ROOT");
  EXPECT_EQ(listing->default_id, "mic");
  auto device = host_->default_input_device();
  ASSERT_TRUE(device);
  auto config = device->default_input_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, (pa::StreamConfig{48000, 1, pa::SampleFormat::I16}));
  auto output = host_->default_output_device();
  ASSERT_TRUE(output);
  EXPECT_EQ(output->id(), "speakers");
  EXPECT_EQ(output->default_input_config()->format, pa::SampleFormat::F32);
}

TEST_F(PulseCapture, AKnownWavArrivesSampleExact) {
  open_recording();
  ASSERT_TRUE(peers::poll_until([&] {
    std::lock_guard lock(recording_->mutex);
    return recording_->sample_rate != 0;
  }, 10s, 10ms));
  const auto samples = known_samples(kRate, 1);  // one second
  std::thread writer([&] { feed(samples); });
  // A pipe source delivers only what is written: read exactly that much, within a bound.
  const bool all = peers::poll_until([&] { return received() >= samples.size(); }, 20s, 10ms);
  writer.join();
  ASSERT_TRUE(all) << "received " << received() << " of " << samples.size();
  const auto got = recorded();
  ASSERT_EQ(got.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(got[i], samples[i] / 32768.0f) << "sample " << i;
  }
}

TEST_F(PulseCapture, ACaptureSurvivesARestartOfTheServer) {
  open_recording();
  ASSERT_TRUE(peers::poll_until([&] {
    std::lock_guard lock(recording_->mutex);
    return recording_->sample_rate != 0;
  }, 10s, 10ms));
  const auto first = known_samples(kRate / 4, 2);
  std::thread writer([&] { feed(first); });
  ASSERT_TRUE(peers::poll_until([&] { return received() >= first.size(); }, 20s, 10ms));
  writer.join();
  stop_server();
  start_server();
  ASSERT_GT(server_, 0);
  ASSERT_TRUE(peers::poll_until([&] { return count_events("restarted") >= 1; }, 30s, 20ms)) << server_log();
  EXPECT_FALSE(lost_.load());
  const auto before = received();
  const auto second = known_samples(kRate / 4, 3);
  std::thread again([&] { feed(second); });
  ASSERT_TRUE(peers::poll_until([&] { return received() >= before + second.size(); }, 20s, 10ms));
  again.join();
  const auto got = recorded();
  ASSERT_EQ(got.size(), before + second.size());
  for (std::size_t i = 0; i < second.size(); ++i) {
    ASSERT_EQ(got[before + i], second[i] / 32768.0f) << "sample " << i << " after the restart";
  }
}

// Programs recording or playing beside the program, as the sound-elsewhere readers see them.
class PeerProgram {
 public:
  explicit PeerProgram(pid_t pid) : pid_(pid) {}
  ~PeerProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

TEST_F(PulseCapture, AnotherProgramRecordingTheMicrophoneIsSeenAndTheProgramsOwnCaptureIsNot) {
  namespace dc = app_lib::desktop_consent;
  open_recording();
  ASSERT_TRUE(peers::poll_until([&] {
    std::lock_guard lock(recording_->mutex);
    return recording_->sample_rate != 0;
  }, 10s, 10ms));
  auto streams = [] { return platform::media::pulse_recording_streams().value_or(std::vector<platform::media::RecordingStream>{}); };
  // The recording's rate is known before its stream reaches the server: wait for the server to list it.
  ASSERT_TRUE(peers::poll_until([&] { return streams().size() == 1; }, 10s, 20ms)) << server_log();
  EXPECT_FALSE(dc::microphone_in_use_elsewhere(false)) << "the program's own capture";
  PeerProgram monitor(spawn({"parec", "-d", "speakers.monitor", "/dev/null"}));
  ASSERT_GT(monitor.pid(), 0);
  ASSERT_TRUE(peers::poll_until([&] { return streams().size() == 2; }, 10s, 20ms)) << server_log();
  EXPECT_FALSE(dc::microphone_in_use_elsewhere(false)) << "recording what the speakers play is no microphone";
  PeerProgram recorder(spawn({"parec", "-d", "mic", "/dev/null"}));
  ASSERT_GT(recorder.pid(), 0);
  EXPECT_TRUE(peers::poll_until([&] { return dc::microphone_in_use_elsewhere(false); }, 10s, 20ms)) << server_log();
  // This test started it: while the program captures, what it started records on its behalf.
  EXPECT_FALSE(dc::microphone_in_use_elsewhere(true));
  auto listed = streams();
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const auto& s) { return s.pid == recorder.pid(); }));
}

// The pages' microphone list and their question whether another program records, answered
// from the real sound server through the command table.
TEST_F(PulseCapture, ThePagesMicrophoneCommandsAnswerFromTheSoundServer) {
  shell::App app = command_test::make_app();
  auto engines = std::make_shared<app_lib::dictation_engine_windows::SpeechApp>();
  engines->runtime = runtime_;
  app.manage(engines);
  auto answer = [&](std::string command, nlohmann::json args) -> nlohmann::json {
    auto f = app.invoke("main", std::move(command), std::move(args));
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 30 s";
      return nullptr;
    }
    auto r = f.get();
    if (!r) {
      ADD_FAILURE() << r.error();
      return nullptr;
    }
    return nlohmann::json::parse(r->dump());
  };
  const auto listed = answer("list_voice_input_devices", nlohmann::json::object());
  ASSERT_TRUE(listed.is_object()) << listed.dump();
  ASSERT_EQ(listed["devices"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["devices"][0]["id"], "mic");
  EXPECT_EQ(listed["devices"][0]["is_system_default"], true);
  EXPECT_EQ(listed["automatic_id"], "mic");

  EXPECT_EQ(answer("korvel_sound_elsewhere", {{"ownCapture", false}}),
            (nlohmann::json{{"playing", false}, {"microphone", false}}));
  PeerProgram recorder(spawn({"parec", "-d", "mic", "/dev/null"}));
  ASSERT_GT(recorder.pid(), 0);
  const auto recorded = [&] { return answer("korvel_sound_elsewhere", {{"ownCapture", false}})["microphone"] == true; };
  EXPECT_TRUE(peers::poll_until(recorded, 10s, 20ms)) << server_log();
}

TEST_F(PulseCapture, AnotherProgramPlayingIsHeardThroughItsSinkInput) {
  namespace smtc = app_lib::companion_core::desktop_media_smtc_windows;
  auto players = std::make_shared<platform::media::SimulatedMediaSessions>();
  platform::media::SimulatedPlayer player;
  player.app_id = std::string("pacat");
  player.playback = platform::media::PlaybackInfo{platform::media::PlaybackStatus::Playing};
  const auto index = players->add(player);
  smtc::MediaServices services;
  services.sessions = players;
  services.audio = platform::media::pulse_audio_sessions();
  services.process_names = [] { return std::vector<std::string>{"pacat"}; };
  {
    PeerProgram silent(spawn({"pacat", "-p", "-d", "speakers", "/dev/zero"}));
    ASSERT_TRUE(peers::poll_until([&] { return services.audio->list().value_or(std::vector<platform::media::AudioSessionEntry>{}).size() == 1; },
                                  10s, 20ms)) << server_log();
    EXPECT_FALSE(smtc::other_media_audible(services)) << "a stream of silence is not heard";
  }
  PeerProgram noise(spawn({"pacat", "-p", "-d", "speakers", "/dev/urandom"}));
  ASSERT_TRUE(peers::poll_until([&] { return services.audio->list().value_or(std::vector<platform::media::AudioSessionEntry>{}).size() == 1; },
                                10s, 20ms)) << server_log();
  EXPECT_TRUE(peers::poll_until([&] { return smtc::other_media_audible(services); }, 10s, 20ms));
  players->update(index, [](platform::media::SimulatedPlayer& p) { p.playback = platform::media::PlaybackInfo{platform::media::PlaybackStatus::Paused}; });
  EXPECT_FALSE(smtc::other_media_audible(services)) << "a paused player is not playing, even with its stream still open";
}

// Two microphones: the program's own default input moves to the second and back, and a marker
// left by a run that ended with its override in force is cleared by the next one.
class PulseTwoMicrophones : public PulseCapture {
 protected:
  PulseTwoMicrophones() {
    extra_loads_.push_back("--load=module-pipe-source source_name=headset file=" + headset().string() +
                           " format=s16le rate=48000 channels=1");
  }
  std::filesystem::path headset() const { return dir_ / "headset.fifo"; }
  std::filesystem::path local() const { return dir_ / "local"; }
  std::string default_input() {
    auto device = host_->default_input_device();
    return device ? device->id() : "";
  }
};

TEST_F(PulseTwoMicrophones, TheRecogniserRecordsFromTheChosenSourceUntilReleased) {
  namespace eo = app_lib::voice_input_endpoint_override;
  auto listing = host_->capture_endpoints();
  ASSERT_TRUE(listing) << listing.error();
  ASSERT_EQ(listing->endpoints.size(), 2u);
  ASSERT_TRUE(listing->default_id);
  const std::string system_default = *listing->default_id;
  const std::string other = system_default == "mic" ? "headset" : "mic";
  const auto other_pipe = other == "mic" ? fifo() : headset();

  eo::note_left_over_override(*runtime_, local());
  recording_ = std::make_shared<mc::RecordingBuffer>();
  auto applied = eo::apply_recogniser_override(*runtime_, mc::InputChoice::explicit_id(other),
                                               mc::CapturePurpose::Recording, recording_, [this] { lost_ = true; });
  EXPECT_EQ(applied.endpoint_id, other);
  EXPECT_EQ(default_input(), other) << "the program's own default";
  EXPECT_TRUE(std::filesystem::exists(local() / "voice-input-endpoint-override"));
  // Only the chosen source is fed: what the recogniser's capture receives came from it.
  ASSERT_TRUE(peers::poll_until([&] {
    std::lock_guard lock(recording_->mutex);
    return recording_->sample_rate != 0;
  }, 10s, 10ms));
  const auto samples = known_samples(kRate / 4, 4);
  std::thread writer([&] { feed_into(other_pipe, samples); });
  const bool all = peers::poll_until([&] { return received() >= samples.size(); }, 20s, 10ms);
  writer.join();
  ASSERT_TRUE(all) << "received " << received() << " of " << samples.size();
  EXPECT_EQ(recorded().front(), samples.front() / 32768.0f);

  eo::release_override(*runtime_);
  EXPECT_EQ(default_input(), system_default);
  EXPECT_FALSE(std::filesystem::exists(local() / "voice-input-endpoint-override"));
}

TEST_F(PulseTwoMicrophones, TheNextLaunchClearsAnOverrideLeftInForce) {
  namespace eo = app_lib::voice_input_endpoint_override;
  auto listing = host_->capture_endpoints();
  ASSERT_TRUE(listing && listing->default_id);
  const std::string system_default = *listing->default_id;
  const std::string other = system_default == "mic" ? "headset" : "mic";
  eo::note_left_over_override(*runtime_, local());
  {
    auto applied = eo::apply_recogniser_override(*runtime_, mc::InputChoice::explicit_id(other),
                                                 mc::CapturePurpose::Meter, nullptr, {});
    EXPECT_EQ(applied.endpoint_id, other);
  }
  // The run ends without letting go: its runtime and its sound client are gone, the marker stays.
  runtime_.reset();
  host_.reset();
  ASSERT_TRUE(std::filesystem::exists(local() / "voice-input-endpoint-override"));

  auto host = pa::pulse_audio_host();
  ASSERT_TRUE(host) << host.error();
  host_ = *host;
  app_lib::voice_runtime::VoiceRuntime::Options options;
  options.host = host_;
  runtime_ = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
  eo::note_left_over_override(*runtime_, local());
  EXPECT_TRUE(std::filesystem::exists(local() / "voice-input-endpoint-override")) << "nothing happens at launch";
  auto again = mc::enumerate_inputs(*runtime_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->default_id, system_default);
  EXPECT_FALSE(std::filesystem::exists(local() / "voice-input-endpoint-override"));
  EXPECT_EQ(default_input(), system_default);
}

}  // namespace

