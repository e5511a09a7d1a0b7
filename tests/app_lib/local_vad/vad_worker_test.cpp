// The speech-detection workers against a Node stand-in (tests/peers/speech_worker.mjs) started
// the way the program starts them, with time on the manual voice clock: the handshake, the
// request line, the 4,096-byte reply cap, output that is not JSON, silence, the idle limit, the
// owner's stop, and what the detectors make of the replies.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <algorithm>
#include <future>
#include <map>

#include "app_lib/local_vad_worker/vad_worker.hpp"
#include "app_lib/local_vad_worker/worker_replies.hpp"
#include "app_lib/voice_clock.hpp"
#include "app_lib/voice_runtime.hpp"
#include "base/process/process.hpp"
#include "peers/build_paths.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"

namespace vad_worker_test {

namespace lw = app_lib::local_vad_worker;
using namespace std::chrono_literals;
using nlohmann::json;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Ended: gone, or a zombie waiting to be reaped.
bool process_ended(pid_t pid) {
  auto stat = base::process::read_proc_stat(pid);
  return !stat || stat->state == 'Z';
}

class VadWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = base::process::find_program("node");
    if (!node) GTEST_SKIP() << "no node on PATH";
    env_["KORVEL_NODE_BINARY"] = node->string();
    const auto stand_in = std::filesystem::path(KORVEL_FIXTURES_DIR).parent_path() / "peers" / "speech_worker.mjs";
    std::filesystem::create_directories(voice() / "vad");
    std::filesystem::create_directories(voice() / "wake");
    std::filesystem::copy_file(stand_in, voice() / "korvel-vad.mjs");
    std::filesystem::copy_file(stand_in, voice() / "korvel-wake.mjs");
    scenario(json::object());
    app_lib::voice_runtime::VoiceRuntime::Options options;
    options.clock = clock_;
    options.resources_dir = dir_ / "resources";
    options.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    runtime_ = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
  }

  std::filesystem::path voice() const { return dir_ / "resources" / "agent-voice"; }
  std::filesystem::path model() const { return voice() / "vad" / "silero_vad.onnx"; }
  void scenario(const json& s) {
    std::ofstream(model()) << s.dump();
    std::ofstream(voice() / "wake" / "scenario.json") << s.dump();
  }

  std::expected<std::unique_ptr<lw::LocalVadWorker>, std::string> spawn(bool wake = false) {
    return lw::spawn_vad_worker(runtime_, stop_, wake);
  }
  // A start that has to wait for the clock: run it aside while time moves.
  std::expected<std::unique_ptr<lw::LocalVadWorker>, std::string> spawn_while(std::chrono::milliseconds total) {
    auto started = std::async(std::launch::async, [this] { return spawn(); });
    EXPECT_TRUE(clock_->run_for(total, 50ms));
    return started.get();
  }
  std::expected<json, std::string> request_while(lw::LocalVadWorker& worker, const lw::VadFrame& frame,
                                                 std::chrono::milliseconds total) {
    const auto before = requests_seen();
    auto answered = std::async(std::launch::async, [&] { return worker.request_reply(frame); });
    // Time moves only once the request is out, so its limit counts from where the test expects.
    EXPECT_TRUE(peers::poll_until([&] { return requests_seen() > before; }, peers::kWaitTimeout, 5ms));
    EXPECT_TRUE(clock_->run_for(total, 50ms));
    return answered.get();
  }

  // Request lines the stand-in has read.
  std::size_t requests_seen() const {
    const auto text = read_text(model().string() + ".log");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  static lw::VadFrame frame(std::uint64_t seq = 1) {
    const std::vector<float> samples(480, 0.25f);
    return {"cap-1", 1, seq, 48000, lw::encode_pcm(samples), true, false};
  }

  peers::TempDir dir_{"korvel-vad-worker"};
  std::map<std::string, std::string> env_;
  std::shared_ptr<app_lib::voice_clock::ManualVoiceClock> clock_ = std::make_shared<app_lib::voice_clock::ManualVoiceClock>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<app_lib::voice_runtime::VoiceRuntime> runtime_;
};

TEST_F(VadWorker, StartsByArgvAnswersEachFrameAndEndsWhenDropped) {
  auto worker = spawn();
  ASSERT_TRUE(worker) << worker.error();
  const pid_t pid = (*worker)->pid();
  const auto args = json::parse(read_text(model().string() + ".log.args"));
  EXPECT_EQ(args, json({(voice() / "korvel-vad.mjs").string(), "--worker", model().string(),
                        (voice() / "vad" / "smart-turn.onnx").string()}));
  auto reply = (*worker)->request_reply(frame(1));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["audio_seq"], 1);
  EXPECT_TRUE(lw::parse_vad_reply(frame(1), *reply, 0ms));
  ASSERT_TRUE((*worker)->request_reply(frame(2)));

  // The request lines: keys in ascending byte order, 2,560 characters of audio for 480 samples.
  std::istringstream lines(read_text(model().string() + ".log"));
  std::string first;
  std::getline(lines, first);
  const auto pcm = frame(1).pcm_f32le;
  EXPECT_EQ(pcm.size(), 2560u);
  EXPECT_EQ(first, R"({"audio_seq":1,"capture_id":"cap-1","echo_cancelled":true,"kind":"audio","pcm_f32le":")" + pcm +
                       R"(","recognition_echo_cancelled":false,"sample_rate":48000,"segment_id":1})");
  worker->reset();
  EXPECT_TRUE(process_ended(pid)) << "dropping the handle kills and reaps the child";
}

TEST_F(VadWorker, TheWakeWorkerGetsItsFolderAndNoSmartTurnModel) {
  auto worker = spawn(/*wake=*/true);
  ASSERT_TRUE(worker) << worker.error();
  const auto args = json::parse(read_text(voice() / "wake" / "requests.log.args"));
  EXPECT_EQ(args, json({(voice() / "korvel-wake.mjs").string(), "--worker", (voice() / "wake").string()}));
  lw::VadFrame f = frame(7);
  f.echo_cancelled = false;
  auto reply = (*worker)->request_reply(f);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(lw::parse_wake_reply(f, *reply), false);
}

TEST_F(VadWorker, BadHandshakesFailTheStartAndEndTheChild) {
  struct Case {
    json hello;
    std::string error;
  };
  for (const Case& c : {Case{R"({"ready":true,"ok":false})", std::string(lw::kModelNotLoaded)},
                        Case{R"({"ready":"true","ok":true})", std::string(lw::kModelNotLoaded)},
                        Case{"loading...", std::string(lw::kInvalidResponse)},
                        Case{std::string(4096, 'x'), std::string(lw::kOversized)}}) {
    scenario({{"hello", c.hello}});
    auto worker = spawn();
    ASSERT_FALSE(worker) << c.hello;
    EXPECT_EQ(worker.error(), c.error) << c.hello;
  }
}

TEST_F(VadWorker, AWorkerSilentForFiveSecondsIsEndedAndTheStartFails) {
  scenario({{"hello", nullptr}});
  auto worker = spawn_while(5000ms);
  ASSERT_FALSE(worker);
  EXPECT_EQ(worker.error(), lw::kNotResponding);
}

TEST_F(VadWorker, RepliesUpToTheCapAreTakenAndALongerOneEndsTheReader) {
  scenario({{"reply", "size"}, {"size", 4096}});
  auto worker = spawn();
  ASSERT_TRUE(worker) << worker.error();
  auto reply = (*worker)->request_reply(frame(1));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump().size(), 4095u);

  worker->reset();
  scenario({{"reply", "size"}, {"size", 4097}});
  worker = spawn();
  ASSERT_TRUE(worker) << worker.error();
  reply = (*worker)->request_reply(frame(1));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), lw::kOversized);
  // The reader has stopped: nothing answers any more, within the reply limit.
  reply = request_while(**worker, frame(2), 2000ms);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), lw::kNotResponding);
}

TEST_F(VadWorker, OutputThatIsNotJsonFailsThatRequestAndEveryLaterOne) {
  scenario({{"reply", "raw"}, {"raw", "{\"ok\": tru\n"}});
  auto worker = spawn();
  ASSERT_TRUE(worker) << worker.error();
  auto reply = (*worker)->request_reply(frame(1));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), lw::kInvalidResponse);
  reply = request_while(**worker, frame(2), 2000ms);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), lw::kNotResponding);
}

TEST_F(VadWorker, AReplyLaterThanTwoSecondsIsNotTakenAndTheWorkerIsEnded) {
  scenario({{"reply", "silent"}});
  auto worker = spawn();
  ASSERT_TRUE(worker) << worker.error();
  auto reply = request_while(**worker, frame(1), 2000ms);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), lw::kNotResponding);
  EXPECT_TRUE(peers::poll_until([&] { return process_ended((*worker)->pid()); }, peers::kWaitTimeout, 10ms));
}

TEST_F(VadWorker, AnIdleWorkerIsEndedFiveSecondsAfterItsLastReply) {
  auto worker = spawn();
  ASSERT_TRUE(worker) << worker.error();
  ASSERT_TRUE((*worker)->request_reply(frame(1)));
  ASSERT_TRUE(clock_->run_for(4900ms, 50ms));
  EXPECT_FALSE(process_ended((*worker)->pid()));
  ASSERT_TRUE(clock_->run_for(100ms, 50ms));
  EXPECT_TRUE(peers::poll_until([&] { return process_ended((*worker)->pid()); }, peers::kWaitTimeout, 10ms));
  EXPECT_FALSE((*worker)->request_reply(frame(2)));
}

TEST_F(VadWorker, TheOwnersStopEndsTheWorkerAtTheNextWatch) {
  auto worker = spawn();
  ASSERT_TRUE(worker) << worker.error();
  stop_->store(true);
  ASSERT_TRUE(clock_->run_for(50ms, 50ms));
  EXPECT_TRUE(peers::poll_until([&] { return process_ended((*worker)->pid()); }, peers::kWaitTimeout, 10ms));
  auto reply = (*worker)->request_reply(frame(1));
  ASSERT_FALSE(reply);
}

TEST_F(VadWorker, AWorkerThatExitsIsReportedDisconnected) {
  scenario({{"reply", "exit"}});
  auto worker = spawn();
  ASSERT_TRUE(worker) << worker.error();
  auto reply = (*worker)->request_reply(frame(1));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), lw::kDisconnected);
}

TEST_F(VadWorker, AReplyForAnotherFrameIsAFailureTheDetectorReports) {
  scenario({{"reply", "wrong_ids"}});
  auto worker = spawn();
  ASSERT_TRUE(worker) << worker.error();
  auto reply = (*worker)->request_reply(frame(3));
  ASSERT_TRUE(reply) << reply.error();
  auto judged = lw::parse_vad_reply(frame(3), *reply, 0ms);
  ASSERT_FALSE(judged);
  EXPECT_EQ(judged.error(), "Local speech detector returned an unrelated audio frame.");
  EXPECT_EQ(lw::vad_failure_payload(frame(3), judged.error()).dump(),
            R"({"audio_seq":3,"capture_id":"cap-1","echo_cancelled":true,"error":"Local speech detector returned an unrelated audio frame.","recognition_echo_cancelled":false,"segment_id":1,"speech_probability":null})");
}

TEST_F(VadWorker, WithoutNodeOrAssetsNothingStarts) {
  std::filesystem::remove(model());
  auto worker = spawn();
  ASSERT_FALSE(worker);
  EXPECT_EQ(worker.error(), lw::kAssetsMissing);
  env_["KORVEL_NODE_BINARY"] = (dir_ / "no-node").string();
  env_["PATH"] = (dir_ / "empty").string();
  worker = spawn();
  ASSERT_FALSE(worker);
  EXPECT_EQ(worker.error(), lw::kNoNode);
}

TEST(VadReplies, TheDetectorsReadTheirRepliesByTheRules) {
  const lw::VadFrame f{"cap", 2, 5, 48000, "AAAA", false, true};
  const json base = {{"ok", true}, {"capture_id", "cap"}, {"segment_id", 2}, {"audio_seq", 5},
                     {"speech_probability", 0.5}, {"audio_duration_ms", 10}};
  auto with = [&](json changes) {
    json r = base;
    for (auto& [k, v] : changes.items()) {
      if (v.is_string() && v == "<absent>") r.erase(k);
      else r[k] = v;
    }
    return r;
  };
  struct Case {
    json reply;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {base, ""},
      {with({{"speech_probability", nullptr}, {"audio_duration_ms", 0}}), ""},
      {with({{"speech_probability", nullptr}}), "Local speech detector returned invalid audio duration."},
      {with({{"speech_probability", 1.2}}), "Local speech detector returned invalid speech probability."},
      {with({{"speech_probability", "<absent>"}}), "Local speech detector omitted speech probability."},
      {with({{"audio_duration_ms", "<absent>"}}), "Local speech detector returned invalid audio duration."},
      {with({{"audio_duration_ms", 1025}}), "Local speech detector returned invalid audio duration."},
      {with({{"ok", false}, {"error", ""}}), ""},
      {with({{"ok", "true"}}), "Local speech detection failed."},
      {with({{"segment_id", 3}}), "Local speech detector returned an unrelated audio frame."},
      {with({{"audio_seq", "5"}}), "Local speech detector returned an unrelated audio frame."},
      {with({{"capture_id", "other"}}), "Local speech detector returned an unrelated audio frame."},
  };
  for (const auto& c : cases) {
    auto judged = lw::parse_vad_reply(f, c.reply, 0ms);
    const bool failure_expected = !c.error.empty() || (c.reply["ok"] == false);
    ASSERT_EQ(judged.has_value(), !failure_expected) << c.reply;
    if (failure_expected) {
      EXPECT_EQ(judged.error(), c.error) << c.reply;
    }
  }
  auto payload = lw::parse_vad_reply(f, with({{"turn_audio_seq", 5}, {"turn_probability", 0.9}}), 250ms);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->dump(),
            R"({"audio_duration_ms":10.0,"audio_seq":5,"capture_id":"cap","echo_cancelled":false,"recognition_echo_cancelled":true,"segment_id":2,"speech_probability":0.5,"turn_audio_seq":5,"turn_probability":0.9})");
  for (const json& turn : {json{{"turn_audio_seq", 0}, {"turn_probability", 0.9}},
                           json{{"turn_audio_seq", 6}, {"turn_probability", 0.9}},
                           json{{"turn_audio_seq", 4}, {"turn_probability", 2}}}) {
    payload = lw::parse_vad_reply(f, with(turn), 0ms);
    ASSERT_TRUE(payload);
    EXPECT_FALSE(payload->contains("turn_audio_seq")) << turn;
  }
  payload = lw::parse_vad_reply(f, with({{"turn_audio_seq", 5}, {"turn_probability", 0.9}}), 300ms);
  ASSERT_TRUE(payload);
  EXPECT_FALSE(payload->contains("turn_audio_seq")) << "a late end-of-turn judgement is not passed on";

  const lw::VadFrame w{"cap", 1, 9, 16000, "AAAA", false, false};
  const json wake = {{"ok", true}, {"capture_id", "cap"}, {"segment_id", 1}, {"audio_seq", 9}, {"wake_detected", true}};
  EXPECT_EQ(lw::parse_wake_reply(w, wake), true);
  auto bad = wake;
  bad["segment_id"] = 2;
  EXPECT_EQ(lw::parse_wake_reply(w, bad).error(), "Wake detector returned an unrelated audio frame.");
  bad = wake;
  bad["wake_detected"] = 1;
  EXPECT_EQ(lw::parse_wake_reply(w, bad).error(), "Wake detector returned an invalid detection.");
}

TEST(VadFrames, TheValidityRule) {
  const lw::VadFrame good{"c", 1, 1, 8000, "A", false, false};
  EXPECT_TRUE(lw::frame_is_valid(good));
  auto broken = [&](auto change) {
    auto f = good;
    change(f);
    return !lw::frame_is_valid(f);
  };
  EXPECT_TRUE(broken([](auto& f) { f.capture_id.clear(); }));
  EXPECT_TRUE(broken([](auto& f) { f.capture_id.assign(129, 'c'); }));
  EXPECT_FALSE(broken([](auto& f) { f.capture_id.assign(128, 'c'); }));
  EXPECT_TRUE(broken([](auto& f) { f.segment_id = 0; }));
  EXPECT_TRUE(broken([](auto& f) { f.audio_seq = 0; }));
  EXPECT_TRUE(broken([](auto& f) { f.sample_rate = 7999; }));
  EXPECT_FALSE(broken([](auto& f) { f.sample_rate = 192000; }));
  EXPECT_TRUE(broken([](auto& f) { f.sample_rate = 192001; }));
  EXPECT_TRUE(broken([](auto& f) { f.pcm_f32le.clear(); }));
  EXPECT_FALSE(broken([](auto& f) { f.pcm_f32le.assign(131072, 'A'); }));
  EXPECT_TRUE(broken([](auto& f) { f.pcm_f32le.assign(131073, 'A'); }));
}

TEST(VadFrames, TheRequestLineIsTheFramesObjectWithItsKind) {
  for (const lw::VadFrame& f : {lw::VadFrame{"cap \"1\"\n", 3, 9, 16000, "QUJD", true, false},
                                lw::VadFrame{"c", 1, 1, 48000, "not base64 \"\\", false, true}}) {
    const auto line = lw::request_line(f);
    ASSERT_TRUE(line.ends_with("}\n"));
    auto expected = lw::write_frame(f);
    expected["kind"] = "audio";
    EXPECT_EQ(line, expected.dump() + "\n");
  }
}

}  // namespace vad_worker_test
