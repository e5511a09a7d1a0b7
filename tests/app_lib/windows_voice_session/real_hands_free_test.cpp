// The hands-free capture against real peers, in a private sound server: a reply is played into
// the null sink and the microphone (a pipe source) hears what the sink played a little later, then
// the user speaks. The echo lane cancels the reply with the WebRTC library against the sink's
// monitor, the program's voice-activity worker (Silero) judges the frames, and each committed
// segment is transcribed by the system recogniser (pocketsphinx).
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

#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "hands_free_fixture.hpp"
#include "app_lib/local_vad_worker/vad_worker.hpp"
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
    // The speech detector's worker starts once before the session, so that its program and model
    // come from the page cache when the session starts it (with 5 s for its handshake) on a busy
    // machine. This first start only reads them in: on a cold cache it may miss its own 5 s.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (app_lib::local_vad_worker::spawn_vad_worker(runtime_, std::make_shared<std::atomic<bool>>(false), false)) break;
    }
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
    for (pid_t pid : {monitor_, player_, server_}) {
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
  // With stdin_fd, the child reads what is written there; with stdout_fd, what it writes is read
  // there (its errors go to the log either way).
  pid_t spawn(std::vector<std::string> args, const std::string& log_name, int* stdin_fd = nullptr,
              int* stdout_fd = nullptr) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in_fds[2] = {-1, -1}, out_fds[2] = {-1, -1};
    if (stdin_fd) {
      if (::pipe2(in_fds, O_CLOEXEC) != 0) return -1;
      posix_spawn_file_actions_adddup2(&actions, in_fds[0], 0);
    }
    if (stdout_fd && ::pipe2(out_fds, O_CLOEXEC) != 0) return -1;
    const auto log = (dir_ / log_name).string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (stdout_fd) {
      posix_spawn_file_actions_adddup2(&actions, out_fds[1], 1);
    } else {
      posix_spawn_file_actions_adddup2(&actions, 2, 1);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (stdin_fd) {
      ::close(in_fds[0]);
      *stdin_fd = in_fds[1];
    }
    if (stdout_fd) {
      ::close(out_fds[1]);
      *stdout_fd = out_fds[0];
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
  // The room: what the speakers really played (read back from the sink's monitor) reaches the
  // microphone at half its level `delay` later, until a stop is asked. The echo so never comes
  // before the sound that makes it, whatever the player and the server buffer.
  static void relay_room(int monitor, int mic, std::chrono::milliseconds delay, std::stop_token stop) {
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<std::int16_t>>> in_air;
    std::string bytes;
    auto heard_at = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      const auto now = std::chrono::steady_clock::now();
      while (!in_air.empty() && in_air.front().first <= now) {
        write_all(mic, in_air.front().second);
        in_air.pop_front();
      }
      if (now - heard_at > 5s) throw peers::WaitTimeout("the speakers' monitor gave nothing for 5 s");
      int wait_ms = 5;
      if (!in_air.empty()) {
        const auto due = std::chrono::ceil<std::chrono::milliseconds>(in_air.front().first - now).count();
        wait_ms = static_cast<int>(std::clamp<long>(due, 0, 5));
      }
      pollfd ready{monitor, POLLIN, 0};
      if (::poll(&ready, 1, wait_ms) != 1) continue;
      char buffer[4096];
      const auto n = ::read(monitor, buffer, sizeof buffer);
      if (n <= 0) throw peers::WaitTimeout("the speakers' monitor closed");
      heard_at = std::chrono::steady_clock::now();
      bytes.append(buffer, static_cast<std::size_t>(n));
      std::vector<std::int16_t> heard(bytes.size() / 2);
      for (std::size_t i = 0; i < heard.size(); ++i) {
        std::int16_t v;
        std::memcpy(&v, bytes.data() + 2 * i, 2);
        heard[i] = static_cast<std::int16_t>(v / 2);
      }
      bytes.erase(0, heard.size() * 2);
      in_air.emplace_back(heard_at + delay, std::move(heard));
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
  pid_t server_ = -1, player_ = -1, monitor_ = -1;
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
  // A short pipe to the player, so what is written plays about when it is written.
  ::fcntl(speakers, F_SETPIPE_SZ, 4096);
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

  // The reply plays; the room brings it back to the microphone 120 ms after the speakers
  // played it (a loudspeaker, the air and the microphone's own buffers).
  int monitor = -1;
  monitor_ = spawn({"parec", "--device=speakers.monitor", "--format=s16le", "--rate=48000", "--channels=1",
                    "--latency-msec=10", "--raw"},
                   "parec.log", nullptr, &monitor);
  ASSERT_GT(monitor_, 0);
  constexpr auto kEchoDelay = 120ms;
  std::string room_error;
  std::jthread room([&](std::stop_token stop) {
    try {
      relay_room(monitor, mic, kEchoDelay, stop);
    } catch (const std::exception& e) {
      room_error = e.what();
    }
  });
  std::vector<std::int16_t> played(24000, 0);
  played.insert(played.end(), reply_.begin(), reply_.end());
  // The reply's end leaves the player's buffer and the room before the user speaks.
  played.insert(played.end(), 72000, 0);
  stream(-1, speakers, played, played);
  room.request_stop();
  room.join();
  ::close(monitor);
  ASSERT_EQ(room_error, "");
  double mic_power = 0.0, left_power = 0.0;
  {
    std::lock_guard lock(hf_->mutex);
    auto* segment = hf_->session->segmenter.find(1);
    ASSERT_NE(segment, nullptr);
    // Where the reply was heard, read off the recorded levels; its second half is measured,
    // once the canceller has adapted.
    float loudest = 0.0f;
    for (const auto& f : segment->frames)
      if (f.has_levels) loudest = std::max(loudest, f.levels.first);
    std::optional<std::uint64_t> first, last;
    for (const auto& f : segment->frames) {
      if (!f.has_levels || f.levels.first < loudest / 30.0f) continue;
      if (!first) first = f.frame_index;
      last = f.frame_index;
    }
    ASSERT_TRUE(first && last && *last > *first + 100) << "the reply was not heard";
    for (const auto& f : segment->frames) {
      if (!f.has_levels || f.frame_index < (*first + *last) / 2 || f.frame_index > *last) continue;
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
  // Measured here: 46 to 114 dB at this delay (on two cores too), 30 to 77 dB from no delay to
  // 150 ms.
  EXPECT_GT(erle, 25.0) << "echo return loss enhancement " << erle << " dB\n" << fmt::format("{}", fmt::join(voice, "\n"));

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
  // A report without a probability ends the detection (its reason is in it).
  std::string unjudged;
  for (const auto& a : activity)
    if (!a["speech_probability"].is_number() && unjudged.size() < 2000) unjudged += a.dump() + "\n";
  EXPECT_GT(early, 20) << unjudged;
  EXPECT_EQ(early_speech, 0);
  EXPECT_GT(spoken_speech, 60) << "frames of the sentence judged speech\n" << unjudged;
  EXPECT_LE(late_speech * 5, late) << "the trailing silence";

  const auto transcripts = events_named("voice-transcript");
  ASSERT_EQ(transcripts.size(), 2u);
  EXPECT_EQ(transcripts[1]["segment_id"], 2);
  const std::string text = transcripts[1]["text"];
  EXPECT_LE(word_error_rate(kSentence, text), 0.35) << text;
}

}  // namespace hands_free_test
