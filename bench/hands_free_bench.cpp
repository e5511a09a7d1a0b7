// Costs on the hands-free audio path: the echo lane's work per 10 ms frame (the WebRTC canceller
// on the reference and the microphone frame, with the framing and levels around it), one
// voice-activity round trip per frame through the program's real worker (Silero on ONNX
// Runtime), and the speech span of 60 s of audio. Goals: under 1 ms per lane frame, under 5 ms per
// round trip; the speech span within 3x one plain pass over the same samples. Anchors for
// scale: the canceller's calls alone; a Node program that echoes each line; the plain pass.
//
//   bench_hands_free_bench [frames (default 3000)]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <vector>

#include "app_lib/local_vad_worker/vad_worker.hpp"
#include "app_lib/voice_runtime.hpp"
#include "app_lib/whisper_live/live_measure.hpp"
#include "app_lib/windows_echo_lane/canceller.hpp"
#include "app_lib/windows_echo_lane/frames.hpp"
#include "base/process/process.hpp"
#include "goal.hpp"

namespace {

namespace wel = app_lib::windows_echo_lane;
namespace lw = app_lib::local_vad_worker;
using Clock = std::chrono::steady_clock;

volatile double sink = 0;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<float> noise(std::size_t n, float level, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, level);
  std::vector<float> out(n);
  for (auto& v : out) v = d(rng);
  return out;
}

// The lane's steps for one microphone frame with one reference frame, in microseconds.
void echo_lane_cost(std::size_t frames) {
  auto lane = wel::webrtc_canceller();
  auto bare = wel::webrtc_canceller();
  if (!lane || !bare) {
    std::fprintf(stderr, "no echo canceller: %s\n", lane ? bare.error().c_str() : lane.error().c_str());
    bench::goal_limit("echo lane per 10 ms frame (us)", 1e9, 0, 1000);
    return;
  }
  const auto played = noise(480 * (frames + 10), 0.1f, 1);
  std::vector<double> lane_us, bare_us;
  wel::FrameCutter capture, reference;
  float reference_level = 0.0f;
  for (std::size_t f = 0; f < frames; ++f) {
    std::vector<float> ref(played.begin() + f * 480, played.begin() + (f + 1) * 480);
    std::vector<float> mic(480);
    for (int i = 0; i < 480; ++i) mic[i] = f * 480 + i >= 1440 ? 0.5f * played[f * 480 + i - 1440] : 0.0f;
    auto ref2 = ref;
    auto mic2 = mic;
    auto start = Clock::now();
    reference.push(ref, 48000);
    capture.push(mic, 48000);
    while (capture.has_frame()) {
      auto frame = capture.pop();
      double squares = 0;
      for (float s : frame) squares += s * s;
      while (reference.has_frame()) {
        auto r = reference.pop();
        double rs = 0;
        for (float s : r) rs += s * s;
        reference_level += (static_cast<float>(rs / 480) - reference_level) * 0.1f;
        (void)(*lane)->process_reverse(r);
      }
      (void)(*lane)->process_capture(frame);
      sink = sink + std::sqrt(squares / 480) + frame[0];
    }
    lane_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    start = Clock::now();
    (void)(*bare)->process_reverse(ref2);
    (void)(*bare)->process_capture(mic2);
    bare_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double program = median(lane_us), anchor = median(bare_us);
  bench::result("echo lane per 10 ms frame (median)", program, "us");
  bench::goal_limit("echo lane per 10 ms frame (us)", program, anchor, 1000);
}

std::filesystem::path resources() {
  char self[4096];
  const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = 0;
  return std::filesystem::path(self).parent_path().parent_path() / "resources";
}

double round_trips(const std::shared_ptr<app_lib::voice_runtime::VoiceRuntime>& runtime, std::size_t frames) {
  auto worker = lw::spawn_vad_worker(runtime, std::make_shared<std::atomic<bool>>(false), false);
  if (!worker) {
    std::fprintf(stderr, "the worker did not start: %s\n", worker.error().c_str());
    return 1e9;
  }
  const auto audio = noise(480, 0.05f, 3);
  const auto pcm = lw::encode_pcm(audio);
  std::vector<double> ms;
  for (std::size_t i = 1; i <= frames; ++i) {
    const auto start = Clock::now();
    auto reply = (*worker)->request_reply(lw::VadFrame{"bench", 1, i, 48000, pcm, false, false});
    if (!reply) {
      std::fprintf(stderr, "request failed: %s\n", reply.error().c_str());
      return 1e9;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median(ms);
}

void vad_round_trip(std::size_t frames) {
  auto node = base::process::find_program("node");
  const auto res = resources();
  if (!node || !std::filesystem::exists(res / "agent-voice" / "vad" / "silero_vad.onnx")) {
    std::fprintf(stderr, "no node or no voice-activity model (scripts/setup installs them)\n");
    bench::goal_limit("voice-activity round trip per frame (ms)", 1e9, 0, 5);
    return;
  }
  auto make_runtime = [&](std::filesystem::path dir) {
    app_lib::voice_runtime::VoiceRuntime::Options options;
    options.resources_dir = std::move(dir);
    options.env = [node = node->string()](std::string_view name) -> std::optional<std::string> {
      if (name == "KORVEL_NODE_BINARY") return node;
      return std::nullopt;
    };
    return std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
  };
  const double program = round_trips(make_runtime(res), frames);
  // The anchor: a Node worker that answers each line at once, started the same way.
  const auto anchor_dir = std::filesystem::temp_directory_path() / ("korvel-bench-vad-" + std::to_string(::getpid()));
  std::filesystem::create_directories(anchor_dir / "agent-voice" / "vad");
  std::ofstream(anchor_dir / "agent-voice" / "vad" / "silero_vad.onnx") << "";
  std::ofstream(anchor_dir / "agent-voice" / "korvel-vad.mjs")
      << "import { createInterface } from 'node:readline';\n"
         "process.stdout.write(JSON.stringify({ready: true, ok: true}) + '\\n');\n"
         "createInterface({input: process.stdin}).on('line', (l) => { const r = JSON.parse(l);\n"
         "  process.stdout.write(JSON.stringify({ok: true, capture_id: r.capture_id, segment_id: r.segment_id,\n"
         "    audio_seq: r.audio_seq, speech_probability: 0.1, audio_duration_ms: 10}) + '\\n'); });\n";
  const double anchor = round_trips(make_runtime(anchor_dir), frames);
  std::filesystem::remove_all(anchor_dir);
  bench::result("voice-activity round trip (median)", program, "ms");
  bench::goal_limit("voice-activity round trip per frame (ms)", program, anchor, 5);
}

void speech_span_cost() {
  auto audio = noise(48000 * 60, 0.002f, 5);
  for (std::size_t i = 48000 * 20; i < 48000 * 25; ++i) audio[i] *= 50.0f;
  std::vector<double> span_ms, pass_ms;
  for (int run = 0; run < 15; ++run) {
    auto start = Clock::now();
    auto span = app_lib::whisper_live::speech_span(audio, 48000);
    span_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    sink = sink + (span ? static_cast<double>(span->first) : 0.0);
    start = Clock::now();
    double squares = 0;
    for (float v : audio) squares += static_cast<double>(v) * v;
    sink = sink + squares;
    pass_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double program = median(span_ms), anchor = median(pass_ms);
  bench::result("speech span of 60 s at 48 kHz (median)", program, "ms");
  bench::goal_ratio("speech span of 60 s within 3x one pass over the samples", program, anchor, 3.0, bench::Better::Lower);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3000;
  echo_lane_cost(frames);
  vad_round_trip(std::min<std::size_t>(frames, 1000));
  speech_span_cost();
  return 0;
}
