// The program's own dictation worker script (resources/agent-voice/korvel-dictation.mjs) behind
// the worker's reader: its "model missing" answers without a model, and its transcription of
// files and streams with a stand-in engine (tests/peers/dictation_engine.mjs) behind it.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <openssl/evp.h>

#include "app_lib/voice_clock.hpp"
#include "app_lib/voice_runtime.hpp"
#include "app_lib/whisper_stt/worker_requests.hpp"
#include "app_lib/whisper_worker/whisper_stream.hpp"
#include "app_lib/whisper_worker/whisper_worker.hpp"
#include "base/process/process.hpp"
#include "peers/build_paths.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"

namespace dictation_script_test {

namespace ws = app_lib::whisper_stream;
namespace ww = app_lib::whisper_worker;
namespace wst = app_lib::whisper_stt;
using namespace std::chrono_literals;
using nlohmann::json;

std::filesystem::path source_root() { return std::filesystem::path(KORVEL_FIXTURES_DIR).parent_path().parent_path(); }

// A mono 16-bit WAV of `count` samples of a constant level at `rate`.
void write_wav(const std::filesystem::path& path, std::uint32_t rate, std::size_t count, std::int16_t level) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto data = static_cast<std::uint32_t>(count * 2);
  out.write("RIFF", 4), u32(36 + data), out.write("WAVE", 4), out.write("fmt ", 4), u32(16), u16(1), u16(1), u32(rate),
      u32(rate * 2), u16(2), u16(16), out.write("data", 4), u32(data);
  for (std::size_t i = 0; i < count; ++i) out.write(reinterpret_cast<const char*>(&level), 2);
}

std::string pcm_base64(const std::vector<float>& samples) {
  std::string raw(samples.size() * 4, '\0');
  std::memcpy(raw.data(), samples.data(), raw.size());
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class DictationScript : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = base::process::find_program("node");
    if (!node) GTEST_SKIP() << "no node on PATH";
    node_ = node->string();
    std::filesystem::create_directories(model_.folder);
    options_.clock = clock_;
    options_.resources_dir = source_root() / "resources";
    options_.env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "KORVEL_NODE_BINARY") return node_;
      return std::nullopt;
    };
    runtime_ = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(options_);
  }
  void use_stand_in_engine() {
    engine_.emplace("KORVEL_DICTATION_ENGINE", (source_root() / "tests" / "peers" / "dictation_engine.mjs").string());
  }
  std::expected<json, std::string> request(const json& r) {
    return wst::request_worker(runtime_, slot_, model_, r, clock_->now() + 300s);
  }
  // Runs one stream on a worker of its own and answers its partials and its answer.
  std::pair<std::vector<std::string>, ws::StreamAnswer> stream(const std::vector<std::string>& lines) {
    auto worker = ww::spawn_dictation_worker(*runtime_, model_);
    EXPECT_TRUE(worker) << worker.error();
    auto reply = std::make_shared<ws::StreamReply>();
    auto partials = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    ws::register_stream(*(*worker)->pending, 7,
                        {reply, std::make_shared<const std::function<void(const std::string&)>>([=](const std::string& t) {
                           std::lock_guard lock(*mutex);
                           partials->push_back(t);
                         })});
    for (const auto& l : lines) EXPECT_TRUE(ws::write_stream_line(*(*worker)->input, l + "\n"));
    app_lib::voice_clock::RealVoiceClock clock;
    auto got = reply->take(clock, clock.now() + peers::kWaitTimeout);
    if (!got) throw peers::WaitTimeout("no stream answer");
    wst::kill_worker(std::move(*worker));
    std::lock_guard lock(*mutex);
    return {*partials, *got};
  }

  peers::TempDir dir_{"korvel-dictation-script"};
  std::string node_;
  std::optional<peers::ScopedEnv> engine_;
  ww::DictationModel model_{"base.en", dir_ / "models" / "base.en"};
  std::shared_ptr<app_lib::voice_clock::ManualVoiceClock> clock_ = std::make_shared<app_lib::voice_clock::ManualVoiceClock>();
  app_lib::voice_runtime::VoiceRuntime::Options options_;
  std::shared_ptr<app_lib::voice_runtime::VoiceRuntime> runtime_;
  wst::WorkerSlot slot_;
};

TEST_F(DictationScript, WithoutAModelEveryRequestSaysTheModelIsMissing) {
  const std::string missing = "The dictation model base.en is missing from " + model_.folder.string() + ".";
  EXPECT_EQ(request({{"kind", "warm"}}), json({{"ok", false}, {"error", missing}}));
  write_wav(dir_ / "a.wav", 16000, 16000, 1000);
  auto reply = request({{"kind", "transcribe"}, {"inputPath", (dir_ / "a.wav").string()}, {"language", "en"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(ws::parse_worker_reply(*reply).error(), missing);
  auto [partials, answer] = stream({R"({"kind":"stream-start","stream":7})", R"({"kind":"stream-end","stream":7})"});
  ASSERT_TRUE(std::holds_alternative<std::string>(answer));
  EXPECT_EQ(std::get<std::string>(answer), missing);
}

TEST_F(DictationScript, TranscribesAWavFileAtSixteenKilohertzAndRefusesABadHeader) {
  use_stand_in_engine();
  ASSERT_EQ(request({{"kind", "warm"}}), json({{"ok", true}}));
  write_wav(dir_ / "a.wav", 48000, 48000, 16384);  // one second at 48 kHz, half scale
  auto reply = request({{"kind", "transcribe"}, {"inputPath", (dir_ / "a.wav").string()}, {"language", "auto"},
                        {"languages", json::array()}, {"recentLanguage", nullptr}, {"timed", true}});
  ASSERT_TRUE(reply) << reply.error();
  auto transcript = ws::parse_worker_reply(*reply);
  ASSERT_TRUE(transcript) << transcript.error();
  EXPECT_EQ(transcript->text, "heard 16000 samples peak 0.50");
  EXPECT_EQ(transcript->language, "en");
  ASSERT_EQ(transcript->speech_segments.size(), 1u) << "blank segments are left out";
  EXPECT_EQ(transcript->speech_segments[0], (ws::SpeechSegment{"base.en", 0.0, 1000.0}));

  // "auto" decodes in the recent language the user speaks, else in the user's only language.
  struct Case {
    json languages, recent;
    std::string decoded;
  };
  for (const auto& c : {Case{{"de"}, nullptr, "de"}, Case{{"de", "fr"}, "fr", "fr"}, Case{{"de", "fr"}, "it", "en"},
                        Case{{"de", "fr"}, nullptr, "en"}, Case{json::array(), "pl", "pl"}}) {
    SCOPED_TRACE(c.languages.dump() + " " + c.recent.dump());
    auto decoded = request({{"kind", "transcribe"}, {"inputPath", (dir_ / "a.wav").string()}, {"language", "auto"},
                            {"languages", c.languages}, {"recentLanguage", c.recent}, {"timed", true}});
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->value("language", ""), c.decoded) << "the stand-in engine reports \"en\" for a detection";
  }
  EXPECT_EQ(request({{"kind", "transcribe"}, {"inputPath", (dir_ / "a.wav").string()}, {"language", "cs"},
                     {"languages", {"de"}}, {"recentLanguage", "fr"}, {"timed", true}})->value("language", ""),
            "cs")
      << "a named language is kept";

  std::ofstream(dir_ / "bad.wav") << "RIFX0000WAVEfmt ";
  EXPECT_EQ(request({{"kind", "transcribe"}, {"inputPath", (dir_ / "bad.wav").string()}}),
            json({{"ok", false}, {"error", "not a WAV file"}}));
  EXPECT_EQ(request({{"kind", "transcribe"}, {"inputPath", (dir_ / "absent.wav").string()}})->at("ok"), false);
  EXPECT_EQ(request({{"kind", "warm"}}), json({{"ok", true}})) << "the worker keeps answering in order";
}

TEST_F(DictationScript, AStreamSendsPartialsAsAudioArrivesAndOneFinal) {
  use_stand_in_engine();
  const std::vector<float> second(16000, 0.25f);
  std::vector<std::string> lines = {R"({"kind":"stream-start","stream":7})"};
  for (int i = 0; i < 3; ++i) {
    lines.push_back(json({{"kind", "stream-audio"}, {"stream", 7}, {"sampleRate", 16000}, {"pcm", pcm_base64(second)}}).dump());
  }
  // Audio at another rate is brought to 16 kHz.
  lines.push_back(json({{"kind", "stream-audio"}, {"stream", 7}, {"sampleRate", 32000}, {"pcm", pcm_base64(second)}}).dump());
  lines.push_back(R"({"kind":"stream-end","stream":7})");
  auto [partials, answer] = stream(lines);
  EXPECT_EQ(partials, (std::vector<std::string>{"heard 32000 samples peak 0.25"}));
  ASSERT_TRUE(std::holds_alternative<json>(answer));
  auto transcript = ws::parse_worker_reply(std::get<json>(answer));
  ASSERT_TRUE(transcript) << transcript.error();
  EXPECT_EQ(transcript->text, "heard 56000 samples peak 0.25");
}

}  // namespace dictation_script_test
