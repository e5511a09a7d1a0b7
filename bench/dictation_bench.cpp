// The dictation engines:
//   parse_worker_reply: one transcript reply of 512 timed segments read from its JSON object;
//   stop to final: a sentence spoken by flite fed to the system engine's microphone (the
//     simulated audio host, as fast as it takes it) with pocketsphinx recognising, timed from
//     stop_dictation until the final transcript arrives (which includes the engine's 150 ms
//     wind-down pause), against pocketsphinx decoding the same audio alone; the median of the
//     rounds.
//   bench_dictation_bench [rounds (default 5)]
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app_lib/dictation_engine_windows/engine.hpp"
#include "app_lib/voice_runtime.hpp"
#include "app_lib/whisper_worker/whisper_stream.hpp"
#include "goal.hpp"
#include "platform/audio/sim_audio_host.hpp"
#include "platform/speech/speech_backend.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace dew = app_lib::dictation_engine_windows;
namespace sp = platform::speech;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void bench_parse(int rounds) {
  nlohmann::json reply = {{"ok", true}, {"text", "hello"}, {"language", "en"}, {"detection", {{"first", "en"}, {"among", {"en", "de"}}}}};
  for (int i = 0; i < 512; ++i) {
    reply["speech_segments"].push_back({{"text", "  a segment of speech number " + std::to_string(i) + "  "},
                                        {"start_ms", i * 100.0},
                                        {"end_ms", i * 100.0 + 90}});
  }
  std::vector<double> us;
  for (int r = 0; r < rounds * 200; ++r) {
    const auto t = Clock::now();
    auto parsed = app_lib::whisper_stream::parse_worker_reply(reply);
    us.push_back(ms_since(t) * 1000);
    if (!parsed || parsed->speech_segments.size() != 512) std::abort();
  }
  bench::result("parse_worker_reply, 512 segments", median(us), "us");
}

std::vector<std::int16_t> spoken_sentence(const std::filesystem::path& dir) {
  const auto wav = (dir / "sentence.wav").string();
  std::vector<std::string> args = {"flite", "-voice", "slt", "-t",
                                   "please send the quarterly report to the finance team before friday", "-o", wav};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int status = -1;
  if (posix_spawnp(&pid, "flite", nullptr, nullptr, argv.data(), environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
      status != 0) {
    return {};
  }
  std::ifstream in(wav, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto samples = sp::read_wav(bytes);
  return samples ? *samples : std::vector<std::int16_t>{};
}

void bench_stop_to_final(int rounds) {
  const auto dir = std::filesystem::temp_directory_path() / ("korvel-dictation-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto speech = spoken_sentence(dir);
  if (speech.empty()) {
    std::printf("stop to final: skipped (flite or its WAV is missing)\n");
    std::filesystem::remove_all(dir);
    return;
  }
  std::vector<std::int16_t> audio(8000, 0);  // half a second of silence before the sentence
  audio.insert(audio.end(), speech.begin(), speech.end());

  std::vector<double> alone, engine;
  for (int r = 0; r < rounds; ++r) {
    const auto t = Clock::now();
    auto text = sp::pocketsphinx_decode(audio);
    alone.push_back(ms_since(t));
    if (!text) {
      std::printf("stop to final: skipped (%s)\n", text.error().c_str());
      std::filesystem::remove_all(dir);
      return;
    }
  }

  auto host = std::make_shared<platform::audio::SimAudioHost>();
  platform::audio::SimDevice mic;
  mic.id = "mic";
  mic.config = platform::audio::StreamConfig{16000, 1, platform::audio::SampleFormat::I16};
  host->add_device(mic, false);
  host->set_default_input("mic", false);
  std::mutex mutex;
  std::condition_variable changed;
  int finals = 0, recordings = 0;
  std::string last;
  app_lib::voice_runtime::VoiceRuntime::Options options;
  options.host = host;
  options.emit = [&](std::string_view event, const nlohmann::json& payload) -> std::expected<void, std::string> {
    std::lock_guard lock(mutex);
    if (event == "voice-transcript" && payload["kind"] == "final") {
      ++finals;
      last = payload["text"];
    }
    if (event == "voice-state" && payload["state"] == "recording") ++recordings;
    changed.notify_all();
    return {};
  };
  auto app = std::make_shared<dew::SpeechApp>();
  app->runtime = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
  app->speech = sp::pocketsphinx_backend();
  app->data_dir = dir;
  app->default_engine = [] { return std::string("system"); };
  dew::WindowsStt stt;
  std::vector<float> chunk(160);
  for (int r = 0; r < rounds; ++r) {
    if (!dew::start_dictation_command("main", stt, app, "bench", std::nullopt, std::nullopt, std::nullopt)) std::abort();
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return recordings > r; });
    }
    for (std::size_t i = 0; i + chunk.size() <= audio.size(); i += chunk.size()) {
      for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<float>(audio[i + j]) / 32768.0f;
      host->pump("mic", chunk, Clock::now(), Clock::now());
    }
    const auto t = Clock::now();
    if (!dew::stop_dictation_command(stt, app)) std::abort();
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return finals > r; });
    engine.push_back(ms_since(t));
  }
  std::printf("stop to final: last transcript \"%s\"\n", last.c_str());
  bench::result("pocketsphinx decoding the sentence alone", median(alone), "ms");
  bench::result("stop_dictation to the final transcript", median(engine), "ms");
  bench::goal_ratio("stop_dictation to final transcript vs decoding alone", median(engine), median(alone), 1.3,
                    bench::Better::Lower);
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  bench_parse(rounds);
  bench_stop_to_final(rounds);
  return 0;
}
