// A spoken reply's first sound, against a private PulseAudio server (its own socket, a null sink
// as the speakers) started by this program:
//   speak to first sample: from the call of the speak command's body (a warm reply-voice helper,
//     the output already open) until the first non-silent sample is written to the sound server
//     through the libpulse audio host; the median of the rounds;
//   anchor: flite alone writing the first chunk of the same text (the helper's first chunk: the
//     text up to its first sentence end), from its start to its exit; the median of the rounds.
//   GOAL: at most 1.5 times the anchor plus 20 ms.
//   bench_spoken_reply_bench [rounds (default 15)]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app_lib/agent_voice/agent_voice.hpp"
#include "app_lib/voice_runtime.hpp"
#include "goal.hpp"
#include "platform/audio/audio_host.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace pa = platform::audio;

const std::string kText = "Here is the summary you asked for. The build passed and every test is green.";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

pid_t spawn(std::vector<std::string> args, const std::string& log) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The first non-silent sample any output stream of the host writes.
std::atomic<std::int64_t> g_first_sound{0};
std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

class WatchedDevice final : public pa::Device {
 public:
  explicit WatchedDevice(std::shared_ptr<pa::Device> inner) : inner_(std::move(inner)) {}
  std::string id() const override { return inner_->id(); }
  std::expected<std::string, std::string> name() const override { return inner_->name(); }
  std::expected<pa::StreamConfig, std::string> default_input_config() const override { return inner_->default_input_config(); }
  std::expected<std::unique_ptr<pa::Stream>, std::string> build_input_stream(const pa::StreamConfig& c, pa::DataCallback d,
                                                                             pa::ErrorCallback e) override {
    return inner_->build_input_stream(c, std::move(d), std::move(e));
  }
  std::expected<pa::StreamConfig, std::string> default_output_config() const override { return inner_->default_output_config(); }
  std::expected<std::unique_ptr<pa::Stream>, std::string> build_output_stream(const pa::StreamConfig& c, pa::RenderCallback r,
                                                                              pa::ErrorCallback e) override {
    return inner_->build_output_stream(
        c,
        [r = std::move(r)](const pa::OutputBuffer& b) {
          r(b);
          if (g_first_sound.load() != 0) return;
          for (std::size_t i = 0; i < b.values; ++i) {
            if (b.data[i] != 0.0f) {
              std::int64_t zero = 0;
              g_first_sound.compare_exchange_strong(zero, now_ns());
              break;
            }
          }
        },
        std::move(e));
  }

 private:
  std::shared_ptr<pa::Device> inner_;
};

class WatchedHost final : public pa::AudioHost {
 public:
  explicit WatchedHost(std::shared_ptr<pa::AudioHost> inner) : inner_(std::move(inner)) {}
  std::expected<pa::EndpointListing, std::string> capture_endpoints() override { return inner_->capture_endpoints(); }
  std::expected<std::vector<std::shared_ptr<pa::Device>>, std::string> input_devices() override { return inner_->input_devices(); }
  std::shared_ptr<pa::Device> default_input_device() override { return inner_->default_input_device(); }
  std::shared_ptr<pa::Device> default_output_device() override {
    auto d = inner_->default_output_device();
    return d ? std::make_shared<WatchedDevice>(d) : nullptr;
  }
  std::expected<void, std::string> watch_devices(pa::NotificationCallback c) override { return inner_->watch_devices(std::move(c)); }

 private:
  std::shared_ptr<pa::AudioHost> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const auto root = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path();
  char tmpl[] = "/tmp/korvel-spoken-reply-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  ::mkdir((dir / "run").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "native").string()).c_str(), 1);
  const std::string log = (dir / "bench.log").string();
  const pid_t server = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--disable-shm=yes",
                              "--load=module-native-protocol-unix auth-anonymous=1 socket=" + (dir / "native").string(),
                              "--load=module-null-sink sink_name=speakers"},
                             log);
  auto stop_server = [&] {
    if (server > 0) {
      ::kill(server, SIGTERM);
      int st = 0;
      ::waitpid(server, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  std::expected<std::shared_ptr<pa::AudioHost>, std::string> host = std::unexpected(std::string("not started"));
  for (int i = 0; i < 200 && !(host = pa::pulse_audio_host()); ++i) std::this_thread::sleep_for(50ms);
  if (!host) {
    std::fprintf(stderr, "no sound server: %s\n", host.error().c_str());
    stop_server();
    return 1;
  }
  app_lib::voice_runtime::VoiceRuntime::Options options;
  options.host = std::make_shared<WatchedHost>(*host);
  options.resources_dir = root / "resources";
  auto runtime = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
  app_lib::agent_voice::AgentVoice::Options o;
  o.temp_dir = dir / "audio";
  o.helper_stderr = [](std::string_view) {};
  auto voice = std::make_shared<app_lib::agent_voice::AgentVoice>(runtime, o);

  // The null sink's first 2-second block passes while the helper warms and the output opens.
  if (auto warmed = voice->warm_up(); !warmed) {
    std::fprintf(stderr, "warm-up failed: %s\n", warmed.error().c_str());
    stop_server();
    return 1;
  }
  (void)voice->output().current_output(false);
  std::this_thread::sleep_for(2500ms);

  std::vector<double> program, anchor;
  const std::string first_chunk = kText.substr(0, kText.find('.') + 1);
  for (int round = 0; round <= rounds; ++round) {
    g_first_sound.store(0);
    const auto start = now_ns();
    auto spoken = std::async(std::launch::async, [&] {
      return voice->speak({kText + " " + std::to_string(round), "george", std::nullopt, true, std::nullopt, std::nullopt,
                           std::nullopt});
    });
    while (g_first_sound.load() == 0 && spoken.wait_for(1ms) != std::future_status::ready) {
    }
    const auto first = g_first_sound.load();
    (void)voice->cancel("bench");
    auto state = spoken.get();
    if (first == 0) {
      std::fprintf(stderr, "round %d: no sound (%s)\n", round, state ? state->c_str() : state.error().c_str());
      stop_server();
      return 1;
    }
    const auto a0 = now_ns();
    const pid_t flite = spawn({"flite", "-voice", "awb", "-t", first_chunk, "-o", (dir / "anchor.wav").string()}, log);
    int st = 0;
    ::waitpid(flite, &st, 0);
    const auto a1 = now_ns();
    if (round == 0) continue;  // the first round opens what the others reuse
    program.push_back((first - start) / 1e6);
    anchor.push_back((a1 - a0) / 1e6);
  }
  const double p = median(program), a = median(anchor);
  bench::result("speak to first sample (median)", p, "ms");
  bench::result("flite first chunk (median)", a, "ms");
  const bool met = bench::goal_limit("speak to first sample vs flite's first chunk", p, a, 1.5 * a + 20);
  stop_server();
  return met ? 0 : 2;
}
