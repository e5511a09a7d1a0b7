// Microphone audio on its way in, against a private PulseAudio server (its own socket, a pipe
// source as the microphone, a null sink), started by this program:
//   capture to callback: a block of loud samples written into the pipe source after silence,
//     timed from the write until it reaches the program's data callback through the libpulse
//     audio host (10 ms fragments), and until it reaches `parec` reading the same source with the
//     same 10 ms fragments, both listening at once; the median of the rounds;
//   frame encode + write: one 10 ms frame (480 samples) for the speech-detection worker, made
//     into its base64 request line and written to a pipe that a thread drains; the bare write of a
//     line of the same length is shown beside it for scale.
//   bench_voice_capture_bench [rounds (default 100)]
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
#include <string>
#include <thread>
#include <vector>

#include "app_lib/local_vad_worker/vad_worker.hpp"
#include "goal.hpp"
#include "platform/audio/audio_host.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace pa = platform::audio;

constexpr std::size_t kBlock = 480;  // 10 ms at 48 kHz

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

pid_t spawn(std::vector<std::string> args, int out_fd, const std::string& log) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The first instant a loud sample was seen since the round began (0: not yet).
struct Seen {
  std::atomic<std::int64_t> at{0};
  void look(const std::int16_t* samples, std::size_t n) {
    if (at.load(std::memory_order_relaxed) != 0) return;
    for (std::size_t i = 0; i < n; ++i) {
      if (samples[i] > 10000) {
        at.store(now_ns());
        return;
      }
    }
  }
};

int latency(int rounds) {
  const auto dir = std::filesystem::temp_directory_path() / ("korvel-voice-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "run");
  std::filesystem::create_directories(dir / "home");
  ::chmod((dir / "run").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "native").string()).c_str(), 1);
  const auto log = (dir / "server.log").string();
  const auto fifo = dir / "mic.fifo";
  const pid_t server = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                              "--disable-shm=yes",
                              "--load=module-native-protocol-unix auth-anonymous=1 socket=" + (dir / "native").string(),
                              "--load=module-null-sink sink_name=speakers",
                              "--load=module-pipe-source source_name=mic file=" + fifo.string() +
                                  " format=s16le rate=48000 channels=1"},
                             -1, log);
  auto finish = [&](int code) {
    end(server);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return code;
  };
  if (server <= 0) {
    std::fprintf(stderr, "pulseaudio cannot be started\n");
    return finish(1);
  }
  std::shared_ptr<pa::AudioHost> host;
  for (int i = 0; i < 200 && !host; ++i) {
    if (auto h = pa::pulse_audio_host()) host = *h;
    else std::this_thread::sleep_for(50ms);
  }
  if (!host) {
    std::fprintf(stderr, "the private sound server did not come up\n");
    return finish(1);
  }
  auto inputs = host->input_devices();
  std::shared_ptr<pa::Device> mic;
  if (inputs) {
    for (auto& d : *inputs) {
      if (d->id() == "mic") mic = d;
    }
  }
  if (!mic) {
    std::fprintf(stderr, "no pipe source\n");
    return finish(1);
  }
  Seen program, anchor;
  auto stream = mic->build_input_stream({48000, 1, pa::SampleFormat::I16},
                                        [&](const pa::InputBuffer& b) { program.look(static_cast<const std::int16_t*>(b.data), b.values); },
                                        [](const std::string& e) { std::fprintf(stderr, "stream error: %s\n", e.c_str()); });
  if (!stream || !(*stream)->play()) {
    std::fprintf(stderr, "the program's capture did not start\n");
    return finish(1);
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return finish(1);
  const pid_t parec = spawn({"parec", "-d", "mic", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                             "--latency-msec=10"},
                            out[1], log);
  ::close(out[1]);
  std::thread reader([&] {
    std::vector<std::int16_t> buffer(4096);
    for (;;) {
      const ssize_t n = ::read(out[0], buffer.data(), buffer.size() * 2);
      if (n <= 0) break;
      anchor.look(buffer.data(), static_cast<std::size_t>(n) / 2);
    }
  });
  const int feed = ::open(fifo.c_str(), O_WRONLY);
  if (feed < 0) {
    end(parec);
    reader.join();
    return finish(1);
  }
  const std::vector<std::int16_t> quiet(kBlock, 0), loud(kBlock, 20000);
  // Both listeners take a moment to join: silence first.
  for (int i = 0; i < 50; ++i) {
    write_all(feed, quiet.data(), quiet.size() * 2);
    std::this_thread::sleep_for(10ms);
  }
  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 5; ++i) {
      write_all(feed, quiet.data(), quiet.size() * 2);
      std::this_thread::sleep_for(10ms);
    }
    program.at.store(0);
    anchor.at.store(0);
    const auto t0 = now_ns();
    write_all(feed, loud.data(), loud.size() * 2);
    write_all(feed, quiet.data(), quiet.size() * 2);  // completes the fragment the loud block may straddle
    const auto limit = Clock::now() + 2s;
    while ((program.at.load() == 0 || anchor.at.load() == 0) && Clock::now() < limit) std::this_thread::sleep_for(100us);
    if (program.at.load() == 0 || anchor.at.load() == 0) continue;
    ours.push_back((program.at.load() - t0) / 1e3);
    theirs.push_back((anchor.at.load() - t0) / 1e3);
  }
  ::close(feed);
  stream->reset();
  end(parec);
  reader.join();
  ::close(out[0]);
  if (ours.size() < static_cast<std::size_t>(rounds) / 2) {
    std::fprintf(stderr, "only %zu of %d rounds arrived\n", ours.size(), rounds);
    return finish(1);
  }
  std::vector<double> lead;
  for (std::size_t i = 0; i < ours.size(); ++i) lead.push_back(theirs[i] - ours[i]);
  std::fprintf(stderr, "rounds %zu, program ahead of parec by (median) %.1f us, min %.1f max %.1f\n", ours.size(), median(lead),
               *std::min_element(lead.begin(), lead.end()), *std::max_element(lead.begin(), lead.end()));
  bench::result("capture to callback, program (median)", median(ours), "us");
  bench::result("capture to callback, parec (median)", median(theirs), "us");
  bench::goal_ratio("capture to callback latency vs parec (median, us)", median(ours), median(theirs), 1.0,
                    bench::Better::Lower);
  return finish(0);
}

int frame_encoding() {
  namespace lw = app_lib::local_vad_worker;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return 1;
  std::thread drain([fd = p[0]] {
    std::vector<char> buffer(65536);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
  });
  std::vector<float> samples(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) samples[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
  constexpr int kFrames = 20000;
  std::size_t line_size = 0;
  const auto t0 = Clock::now();
  for (int i = 1; i <= kFrames; ++i) {
    lw::VadFrame frame{"capture-0001", 1, static_cast<std::uint64_t>(i), 48000, lw::encode_pcm(samples), true, true};
    const auto line = lw::request_line(frame);
    line_size = line.size();
    if (!write_all(p[1], line.data(), line.size())) return 1;
  }
  const double ours = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kFrames;
  const std::string bare(line_size, 'x');
  const auto t1 = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    if (!write_all(p[1], bare.data(), bare.size())) return 1;
  }
  const double anchor = std::chrono::duration<double, std::micro>(Clock::now() - t1).count() / kFrames;
  ::close(p[1]);
  drain.join();
  ::close(p[0]);
  bench::result("VAD frame encode + write", ours, "us/frame");
  bench::result("bare write of the same line", anchor, "us/frame");
  // A frame comes every 10 ms; its encoding and write may take at most 1% of that.
  bench::goal_limit("VAD frame encode + write per 10 ms frame (us)", ours, anchor, 100);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(4, std::atoi(argv[1])) : 100;
  const int encoded = frame_encoding();
  const int measured = latency(rounds);
  return encoded != 0 ? encoded : measured;
}
