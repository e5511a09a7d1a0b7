// The hands-free capture against real peers, in a private sound server: a reply is played into
// the null sink while the microphone (a pipe source) hears it back, then the user speaks. The
// echo lane cancels the reply with the WebRTC library against the sink's monitor, the program's
// voice-activity worker (Silero) judges the frames, and each committed segment is transcribed by
// the system recogniser (pocketsphinx).
//
// The audio is written to the sound server in 10 ms steps of real time: the server's clock and
// the echo canceller's adaptation run in real time, so this is the one place here that paces.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "hands_free_fixture.hpp"
#include "peers/build_paths.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "base/process/process.hpp"
#include "platform/speech/speech_backend.hpp"

extern char** environ;

namespace hands_free_test {

namespace pa = platform::audio;
namespace sp = platform::speech;

constexpr const char* kSentence = "please send the quarterly report to the finance team before friday";
constexpr const char* kReply = "here is the weather for today it will be sunny and warm all afternoon";

double word_error_rate(const std::string& reference, const std::string& hypothesis) {
  auto words = [](const std::string& t) {
    std::istringstream in(t);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  };
  const auto r = words(reference), h = words(hypothesis);
  std::vector<std::vector<std::size_t>> d(r.size() + 1, std::vector<std::size_t>(h.size() + 1));
  for (std::size_t i = 0; i <= r.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= h.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= r.size(); ++i)
    for (std::size_t j = 1; j <= h.size(); ++j)
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (r[i - 1] == h[j - 1] ? 0 : 1)});
  return static_cast<double>(d[r.size()][h.size()]) / static_cast<double>(r.size());
}

class RealHandsFree : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto root = std::filesystem::path(KORVEL_FIXTURES_DIR).parent_path().parent_path();
    resources_ = root / "resources";
    if (!std::filesystem::exists(resources_ / "agent-voice" / "vad" / "silero_vad.onnx")) {
      GTEST_SKIP() << "the voice-activity model is not installed (scripts/setup installs it)";
    }
    if (!wel::webrtc_canceller()) GTEST_SKIP() << "no echo canceller (scripts/setup installs it)";
    node_ = base::process::find_program("node");
    if (!node_) GTEST_SKIP() << "no node on PATH";
    if (!std::filesystem::exists("/usr/share/pocketsphinx/model/en-us/en-us.lm.bin")) GTEST_SKIP() << "no pocketsphinx model";
    speech_ = synthesise("slt", kSentence);
    reply_ = synthesise("rms", kReply);
    if (speech_.empty() || reply_.empty()) GTEST_SKIP() << "flite is not installed";
    ::mkdir((dir_ / "run").c_str(), 0700);
    ::mkdir((dir_ / "home").c_str(), 0700);
    runtime_dir_.emplace("XDG_RUNTIME_DIR", (dir_ / "run").string());
    home_.emplace("HOME", (dir_ / "home").string());
    server_env_.emplace("PULSE_SERVER", "unix:" + (dir_ / "native").string());
    server_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--disable-shm=yes",
                     "--load=module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string(),
                     "--load=module-null-sink sink_name=speakers rate=48000 channels=1",
                     "--load=module-pipe-source source_name=mic file=" + fifo().string() + " format=s16le rate=48000 channels=1"},
                    "server.log");
    if (server_ <= 0) GTEST_SKIP() << "pulseaudio cannot be started";
    std::expected<std::shared_ptr<pa::AudioHost>, std::string> host = std::unexpected(std::string("not tried"));
    if (!peers::poll_until([&] { return (host = pa::pulse_audio_host()).has_value(); }, 10s, 50ms)) {
      GTEST_SKIP() << "the private sound server did not come up: " << host.error();
    }
    auto slot = std::make_shared<std::weak_ptr<wvs::HandsFree>>();
    app_lib::voice_runtime::VoiceRuntime::Options options;
    options.host = *host;
    options.resources_dir = resources_;
    options.env = [node = node_->string()](std::string_view name) -> std::optional<std::string> {
      if (name == "KORVEL_NODE_BINARY") return node;
      return std::nullopt;
    };
    record_into(options, recorded_);
    options.attach_voice_session = [slot]() -> std::optional<app_lib::mic_capture::VoiceSessionAttachment> {
      if (auto hf = slot->lock()) return wvs::attach_voice_session(*hf);
      return std::nullopt;
    };
    runtime_ = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
    wvs::HandsFree::Parts parts;
    parts.runtime = runtime_;
    parts.transcribe = [](const app_lib::whisper_stt::Recording& r, const std::string&, const std::optional<std::string>&,
                          app_lib::voice_clock::Instant) -> std::expected<app_lib::whisper_stream::WorkerTranscript, std::string> {
      // The system recogniser decodes 16 kHz: every third sample of the 48 kHz segment, averaged.
      std::vector<std::int16_t> pcm;
      for (std::size_t i = 0; i + 2 < r.samples.size(); i += 3) {
        const float v = (r.samples[i] + r.samples[i + 1] + r.samples[i + 2]) / 3.0f;
        pcm.push_back(static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
      }
      auto text = sp::pocketsphinx_decode(pcm);
      if (!text) return std::unexpected(text.error());
      app_lib::whisper_stream::WorkerTranscript t;
      t.text = *text;
      t.language = "en";
      return t;
    };
    hf_ = std::make_shared<wvs::HandsFree>(std::move(parts));
    *slot = hf_;
  }
  void TearDown() override {
    if (hf_) {
      wvs::clear_session(*hf_);
      peers::poll_until([&] { return wvs::live_idle(*hf_); }, 20s);
    }
    hf_.reset();
    for (pid_t pid : {player_, server_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  std::vector<std::int16_t> synthesise(const std::string& voice, const std::string& text) {
    const auto wav = dir_ / (voice + ".wav");
    const pid_t pid = spawn({"flite", "-voice", voice, "-t", text, "-o", wav.string()}, "flite.log");
    int status = -1;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || status != 0) return {};
    std::ifstream in(wav, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto samples = sp::read_wav(bytes);
    if (!samples) return {};
    // 16 kHz to 48 kHz: each sample three times, smoothed between neighbours.
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i < samples->size(); ++i) {
      const int a = (*samples)[i], b = i + 1 < samples->size() ? (*samples)[i + 1] : a;
      out.push_back(static_cast<std::int16_t>(a));
      out.push_back(static_cast<std::int16_t>((2 * a + b) / 3));
      out.push_back(static_cast<std::int16_t>((a + 2 * b) / 3));
    }
    return out;
  }
  std::filesystem::path fifo() const { return dir_ / "mic.fifo"; }
  pid_t spawn(std::vector<std::string> args, const std::string& log_name, int* stdin_fd = nullptr) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (stdin_fd) {
      if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    }
    const auto log = (dir_ / log_name).string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (stdin_fd) {
      ::close(pipe_fds[0]);
      *stdin_fd = pipe_fds[1];
    }
    return pid;
  }
  // Fails loudly when the reader takes nothing for 5 s.
  static void write_all(int fd, const std::vector<std::int16_t>& samples) {
    const char* p = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size() * 2;
    while (left > 0) {
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, 5000) != 1) throw peers::WaitTimeout("the sound server took no audio for 5 s");
      const auto n = ::write(fd, p, left);
      if (n <= 0 && errno == EAGAIN) continue;
      if (n <= 0) throw peers::WaitTimeout("the sound server's pipe closed");
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // Writes the microphone's and the speakers' audio side by side, 10 ms at a time in real time.
  void stream(int mic, int speakers, const std::vector<std::int16_t>& heard, const std::vector<std::int16_t>& played) {
    auto next = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < heard.size(); at += 480) {
      const auto end = std::min(heard.size(), at + 480);
      if (mic >= 0) write_all(mic, std::vector<std::int16_t>(heard.begin() + at, heard.begin() + end));
      std::vector<std::int16_t> out(end - at, 0);
      for (std::size_t i = at; i < end && i < played.size(); ++i) out[i - at] = played[i];
      write_all(speakers, out);
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }
  std::vector<json> events_named(std::string_view name) {
    std::vector<json> out;
    std::lock_guard lock(recorded_->mutex);
    for (auto& e : recorded_->events)
      if (e["event"] == name) out.push_back(e["payload"]);
    return out;
  }

  peers::TempDir dir_{"korvel-real-hands-free"};
  std::filesystem::path resources_;
  std::optional<std::filesystem::path> node_;
  std::optional<peers::ScopedEnv> runtime_dir_, home_, server_env_;
  pid_t server_ = -1, player_ = -1;
  std::vector<std::int16_t> speech_, reply_;
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  std::shared_ptr<app_lib::voice_runtime::VoiceRuntime> runtime_;
  std::shared_ptr<wvs::HandsFree> hf_;
};

TEST_F(RealHandsFree, AReplyIsCancelledTheSpeechIsJudgedAndEachSegmentIsTranscribed) {
  int speakers = -1;
  player_ = spawn({"pacat", "--playback", "--device=speakers", "--format=s16le", "--rate=48000", "--channels=1",
                   "--latency-msec=30", "--raw"},
                  "pacat.log", &speakers);
  ASSERT_GT(player_, 0);
  ASSERT_TRUE(peers::poll_until([&] { return std::filesystem::exists(fifo()); }, 10s, 20ms));
  const int mic = ::open(fifo().c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  ASSERT_GE(mic, 0);
  ::fcntl(speakers, F_SETFL, ::fcntl(speakers, F_GETFL) | O_NONBLOCK);
  // The sound server runs the sink in long blocks while nothing plays; the player's stream, once
  // it plays, brings it to short ones (as a reply being spoken does).
  // (The pipe source is read only while the microphone is open.)
  stream(-1, speakers, std::vector<std::int16_t>(48000, 0), {});

  wvs::StartArguments start;
  start.requested_engine = start.engine_word = "whisper";
  start.whisper_ready = true;
  start.input_device = app_lib::mic_capture::InputChoice::explicit_id("mic");
  auto ack = wvs::start_hands_free(*hf_, {}, start);
  ASSERT_TRUE(ack) << ack.error();
  peers::wait_until([&] { return !events_named("voice-state").empty(); }, "the recording state");
  peers::wait_until([&] { std::lock_guard l(hf_->mutex); return hf_->session->echo_lane.has_value(); }, "the microphone's attachment");

  // The reply plays; the microphone hears it at half its level (the player's own latency is the
  // echo's delay).
  constexpr std::size_t kEchoDelay = 0;
  std::vector<std::int16_t> heard(24000 + kEchoDelay, 0), played(24000, 0);
  for (auto s : reply_) {
    played.push_back(s);
    heard.push_back(static_cast<std::int16_t>(s / 2));
  }
  heard.insert(heard.end(), 28800, 0);
  played.resize(heard.size(), 0);
  stream(mic, speakers, heard, played);
  const std::size_t reply_frames = reply_.size() / 480;
  double mic_power = 0.0, left_power = 0.0;
  {
    std::lock_guard lock(hf_->mutex);
    auto* segment = hf_->session->segmenter.find(1);
    ASSERT_NE(segment, nullptr);
    // The second half of the reply: the canceller has adapted by then.
    for (const auto& f : segment->frames) {
      if (!f.has_levels || f.frame_index < 50 + reply_frames / 2 || f.frame_index > 50 + reply_frames) continue;
      mic_power += static_cast<double>(f.levels.first) * f.levels.first;
      left_power += static_cast<double>(f.rms) * f.rms;
    }
  }
  ASSERT_TRUE(wvs::commit_hands_free(*hf_, {}));

  // The user speaks; nothing plays.
  std::vector<std::int16_t> spoken(speech_);
  spoken.insert(spoken.end(), 48000, 0);
  stream(mic, speakers, spoken, {});
  ASSERT_TRUE(wvs::stop_hands_free(*hf_, {}));
  peers::wait_until([&] { auto s = events_named("voice-state"); return s.back()["state"] == "stopped"; }, "the stopped state", 60s);
  ::close(mic);
  ::close(speakers);

  const auto voice = [&] { std::lock_guard l(recorded_->mutex); return recorded_->lines; }();
  ASSERT_NE(std::find(voice.begin(), voice.end(), "windows echo lane on"), voice.end()) << fmt::format("{}", fmt::join(voice, "\n"));
  ASSERT_GT(mic_power, 0.0);
  const double erle = 10.0 * std::log10(mic_power / std::max(left_power, 1e-12));
  RecordProperty("erle_db", std::to_string(erle));
  std::printf("echo return loss enhancement: %.1f dB\n", erle);
  // Measured here: 5.7 to 15.0 dB (the pipe source and the sink's monitor keep no fixed delay
  // between them); the canceller alone on a fixed delay reaches 40 dB (WebrtcCanceller).
  EXPECT_GT(erle, 3.0) << "echo return loss enhancement " << erle << " dB\n" << fmt::format("{}", fmt::join(voice, "\n"));

  // Silence before the reply and after the speech is not speech; the spoken sentence is.
  const auto activity = events_named("voice-activity");
  int early = 0, early_speech = 0, spoken_speech = 0, late = 0, late_speech = 0;
  std::uint64_t last_seq = 0;
  for (const auto& a : activity) last_seq = std::max<std::uint64_t>(last_seq, a["audio_seq"]);
  for (const auto& a : activity) {
    if (!a["speech_probability"].is_number()) continue;
    const bool is_speech = a["speech_probability"].get<double>() >= 0.5;
    const auto seq = a["audio_seq"].get<std::uint64_t>();
    if (a["segment_id"] == 1 && seq < 40) {
      ++early;
      early_speech += is_speech;
    }
    if (a["segment_id"] == 2) spoken_speech += is_speech;
    if (a["segment_id"] == 2 && seq + 50 > last_seq) {
      ++late;
      late_speech += is_speech;
    }
  }
  EXPECT_GT(early, 20);
  EXPECT_EQ(early_speech, 0);
  EXPECT_GT(spoken_speech, 60) << "frames of the sentence judged speech";
  EXPECT_LE(late_speech * 5, late) << "the trailing silence";

  const auto transcripts = events_named("voice-transcript");
  ASSERT_EQ(transcripts.size(), 2u);
  EXPECT_EQ(transcripts[1]["segment_id"], 2);
  const std::string text = transcripts[1]["text"];
  EXPECT_LE(word_error_rate(kSentence, text), 0.35) << text;
}

}  // namespace hands_free_test
