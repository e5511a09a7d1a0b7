// The program's own voice-activity worker with the real Silero model on ONNX Runtime: a sentence
// spoken by flite is judged speech where it is loud, and the silence around it is not.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>

#include "app_lib/local_vad_worker/vad_worker.hpp"
#include "app_lib/voice_runtime.hpp"
#include "app_lib/windows_echo_lane/frames.hpp"
#include "base/process/process.hpp"
#include "peers/build_paths.hpp"
#include "peers/temp_dir.hpp"
#include "platform/speech/speech_backend.hpp"

namespace real_vad_test {

namespace lw = app_lib::local_vad_worker;

TEST(RealVad, ASpokenSentenceIsSpeechAndTheSilenceAroundItIsNot) {
  const auto root = std::filesystem::path(KORVEL_FIXTURES_DIR).parent_path().parent_path();
  const auto resources = root / "resources";
  if (!std::filesystem::exists(resources / "agent-voice" / "vad" / "silero_vad.onnx") ||
      !std::filesystem::exists(resources / "agent-voice" / "node_modules" / "onnxruntime-node")) {
    GTEST_SKIP() << "the voice-activity model is not installed (scripts/setup installs it)";
  }
  auto node = base::process::find_program("node");
  if (!node) GTEST_SKIP() << "no node on PATH";
  peers::TempDir dir("korvel-real-vad");
  const auto wav = dir.path() / "sentence.wav";
  const std::string command = "flite -voice slt -t 'turn the lights off in the kitchen please' -o " + wav.string();
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "flite is not installed";
  std::ifstream in(wav, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto speech = platform::speech::read_wav(bytes);
  ASSERT_TRUE(speech) << speech.error();

  app_lib::voice_runtime::VoiceRuntime::Options options;
  options.resources_dir = resources;
  options.env = [node = node->string()](std::string_view name) -> std::optional<std::string> {
    if (name == "KORVEL_NODE_BINARY") return node;
    return std::nullopt;
  };
  auto runtime = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
  auto worker = lw::spawn_vad_worker(runtime, std::make_shared<std::atomic<bool>>(false), false);
  ASSERT_TRUE(worker) << worker.error();

  // 0.6 s of silence, the sentence, 0.6 s of silence: at 16 kHz, framed at 48 kHz as the lane does.
  std::vector<float> audio(9600, 0.0f);
  for (auto s : *speech) audio.push_back(static_cast<float>(s) / 32768.0f);
  audio.insert(audio.end(), 9600, 0.0f);
  app_lib::windows_echo_lane::FrameCutter cutter;
  cutter.push(audio, 16000);
  std::uint64_t seq = 0;
  int silent_frames = 0, silent_speech = 0, loud_frames = 0, loud_speech = 0;
  const std::size_t lead = 600 / 10, speech_frames = speech->size() / 160;
  while (cutter.has_frame()) {
    const auto frame = cutter.pop();
    ++seq;
    auto reply = (*worker)->request_reply(lw::VadFrame{"real", 1, seq, 48000, lw::encode_pcm(frame), false, false});
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ((*reply)["audio_seq"], seq);
    const auto& p = (*reply)["speech_probability"];
    if (p.is_null()) continue;
    const bool speech_heard = p.get<double>() >= 0.5;
    double energy = 0.0;
    for (float v : frame) energy += v * v;
    const bool in_sentence = seq > lead && seq <= lead + speech_frames;
    if (!in_sentence && seq < lead - 5) {
      ++silent_frames;
      silent_speech += speech_heard;
    } else if (in_sentence && energy / 480 > 1e-3) {
      ++loud_frames;
      loud_speech += speech_heard;
    }
  }
  ASSERT_GT(silent_frames, 40);
  ASSERT_GT(loud_frames, 50);
  EXPECT_EQ(silent_speech, 0) << "silence judged speech";
  EXPECT_GT(loud_speech * 10, loud_frames * 7) << loud_speech << " of " << loud_frames << " loud frames judged speech";
}

}  // namespace real_vad_test
