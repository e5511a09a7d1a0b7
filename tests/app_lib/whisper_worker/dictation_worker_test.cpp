// The dictation worker against a Node stand-in (tests/peers/dictation_worker.mjs): its start, the
// routing of its output to streams and to the one-shot requester, the end of its output, the
// one-shot requests that end it (an unreadable reply, a line over 4 MiB, the time limit), and
// the routing rules of single lines.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>

#include "app_lib/voice_clock.hpp"
#include "app_lib/voice_runtime.hpp"
#include "app_lib/whisper_stt/worker_requests.hpp"
#include "app_lib/whisper_worker/whisper_stream.hpp"
#include "app_lib/whisper_worker/whisper_worker.hpp"
#include "base/process/process.hpp"
#include "peers/build_paths.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"

namespace dictation_worker_test {

namespace ws = app_lib::whisper_stream;
namespace ww = app_lib::whisper_worker;
namespace wst = app_lib::whisper_stt;
using namespace std::chrono_literals;
using nlohmann::json;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool process_ended(pid_t pid) {
  auto stat = base::process::read_proc_stat(pid);
  return !stat || stat->state == 'Z';
}

// What one stream received.
struct StreamProbe {
  std::shared_ptr<ws::StreamReply> reply = std::make_shared<ws::StreamReply>();
  std::shared_ptr<std::vector<std::string>> partials = std::make_shared<std::vector<std::string>>();
  ws::StreamReplySink sink() {
    return {reply, std::make_shared<const std::function<void(const std::string&)>>(
                       [p = partials](const std::string& text) { p->push_back(text); })};
  }
  // Waits (in real time, bounded) for the answer.
  ws::StreamAnswer answer() {
    app_lib::voice_clock::RealVoiceClock clock;
    auto got = reply->take(clock, clock.now() + peers::kWaitTimeout);
    if (!got) throw peers::WaitTimeout("no stream answer");
    return *got;
  }
};

class DictationWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = base::process::find_program("node");
    if (!node) GTEST_SKIP() << "no node on PATH";
    env_["KORVEL_NODE_BINARY"] = node->string();
    std::filesystem::create_directories(voice());
    std::filesystem::create_directories(model_.folder);
    std::filesystem::copy_file(stand_in(), voice() / "korvel-dictation.mjs");
    options_.clock = clock_;
    options_.resources_dir = dir_ / "resources";
    options_.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    runtime_ = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(options_);
  }
  static std::filesystem::path stand_in() {
    return std::filesystem::path(KORVEL_FIXTURES_DIR).parent_path() / "peers" / "dictation_worker.mjs";
  }
  std::filesystem::path voice() const { return dir_ / "resources" / "agent-voice"; }
  void scenario(const json& s) { std::ofstream(model_.folder / "scenario.json") << s.dump(); }
  std::expected<json, std::string> request(const json& r, app_lib::voice_clock::Duration limit = 300s) {
    return wst::request_worker(runtime_, slot_, model_, r, clock_->now() + limit);
  }
  pid_t worker_pid() const { return slot_.worker ? static_cast<pid_t>(slot_.worker->pid) : 0; }

  peers::TempDir dir_{"korvel-dictation-worker"};
  std::map<std::string, std::string> env_;
  ww::DictationModel model_{"base.en", dir_ / "models" / "base.en"};
  std::shared_ptr<app_lib::voice_clock::ManualVoiceClock> clock_ = std::make_shared<app_lib::voice_clock::ManualVoiceClock>();
  app_lib::voice_runtime::VoiceRuntime::Options options_;
  std::shared_ptr<app_lib::voice_runtime::VoiceRuntime> runtime_;
  wst::WorkerSlot slot_;
};

TEST_F(DictationWorker, StartsByArgvInItsFolderAndAnswersOneShotRequestsInOrder) {
  auto warm = request({{"kind", "warm"}});
  ASSERT_TRUE(warm) << warm.error();
  EXPECT_EQ(*warm, json({{"ok", true}}));
  const pid_t pid = worker_pid();
  const auto start = json::parse(read_text(model_.folder / "start.json"));
  EXPECT_EQ(start["args"], json({(voice() / "korvel-dictation.mjs").string(), "--worker", "base.en", model_.folder.string()}));
  EXPECT_EQ(std::filesystem::path(start["cwd"].get<std::string>()), voice());
  auto text = request({{"kind", "transcribe"}, {"inputPath", "/tmp/a.wav"}});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ((*text)["text"], "hello there");
  EXPECT_EQ(worker_pid(), pid) << "the worker is kept between requests";
  EXPECT_EQ(read_text(model_.folder / "requests.log"),
            "{\"kind\":\"warm\"}\n{\"inputPath\":\"/tmp/a.wav\",\"kind\":\"transcribe\"}\n");

  // Another model: the worker is replaced.
  model_ = {"small", dir_ / "models" / "small"};
  std::filesystem::create_directories(model_.folder);
  ASSERT_TRUE(request({{"kind", "warm"}}));
  EXPECT_NE(worker_pid(), pid);
  EXPECT_TRUE(process_ended(pid));
}

TEST_F(DictationWorker, StreamLinesReachTheirStreamsBesideAOneShotRequest) {
  auto worker = ww::spawn_dictation_worker(*runtime_, model_);
  ASSERT_TRUE(worker) << worker.error();
  StreamProbe one, two;
  ws::register_stream(*(*worker)->pending, 1, one.sink());
  ws::register_stream(*(*worker)->pending, 2, two.sink());
  auto& input = *(*worker)->input;
  for (const char* line : {R"({"kind":"stream-start","stream":1})", R"({"kind":"stream-start","stream":2})",
                           R"({"kind":"stream-audio","pcm":"AAAA","sampleRate":16000,"stream":1})",
                           R"({"kind":"stream-audio","pcm":"AAAA","sampleRate":16000,"stream":2})",
                           R"({"kind":"stream-audio","pcm":"AAAA","sampleRate":16000,"stream":1})",
                           R"({"kind":"warm"})", R"({"kind":"stream-end","stream":1})"}) {
    ASSERT_TRUE(ws::write_stream_line(input, std::string(line) + "\n"));
  }
  EXPECT_EQ((*worker)->replies.next(), R"({"ok":true})") << "the line without a stream id answers the one-shot request";
  auto final_one = one.answer();
  ASSERT_TRUE(std::holds_alternative<json>(final_one));
  EXPECT_EQ(std::get<json>(final_one)["text"], "stream 1 done");
  EXPECT_EQ(*one.partials, (std::vector<std::string>{"heard 1", "heard 2"}));
  auto transcript = ws::parse_worker_reply(std::get<json>(final_one));
  ASSERT_TRUE(transcript);
  EXPECT_EQ(transcript->text, "stream 1 done");

  // The output ends with stream 2 pending: it fails, and the one-shot channel closes.
  const pid_t pid = static_cast<pid_t>((*worker)->pid);
  wst::kill_worker(std::move(*worker));
  auto failed = two.answer();
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  EXPECT_EQ(std::get<std::string>(failed), ws::kWorkerStopped);
  EXPECT_TRUE(process_ended(pid));
}

TEST_F(DictationWorker, AStreamFailureLineFailsThatStream) {
  scenario({{"stream_fails", true}});
  auto worker = ww::spawn_dictation_worker(*runtime_, model_);
  ASSERT_TRUE(worker) << worker.error();
  StreamProbe probe;
  ws::register_stream(*(*worker)->pending, 7, probe.sink());
  ASSERT_TRUE(ws::write_stream_line(*(*worker)->input, "{\"kind\":\"stream-end\",\"stream\":7}\n"));
  EXPECT_EQ(std::get<std::string>(probe.answer()), "no speech model");
}

TEST_F(DictationWorker, AnUnreadableReplyFailsTheRequestAndEndsTheWorker) {
  scenario({{"transcribe", "unreadable"}});
  ASSERT_TRUE(request({{"kind", "warm"}}));
  const pid_t pid = worker_pid();
  auto reply = request({{"kind", "transcribe"}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with(wst::kUnreadable)) << reply.error();
  EXPECT_EQ(slot_.worker, nullptr);
  EXPECT_TRUE(process_ended(pid));
  // The reply that followed the unreadable line went with the old worker; a fresh one answers.
  auto warm = request({{"kind", "warm"}});
  ASSERT_TRUE(warm) << warm.error();
  EXPECT_EQ(*warm, json({{"ok", true}}));
  EXPECT_NE(worker_pid(), pid);
}

TEST_F(DictationWorker, WorkersThatStopOrFloodTheirOutputAreEnded) {
  struct Case {
    json scenario;
    std::string_view error;
  };
  for (const Case& c : {Case{{{"transcribe", "long"}, {"size", ww::kMaxLine + 1}}, wst::kStoppedResponding},
                        Case{{{"transcribe", "exit"}}, wst::kStoppedResponding}}) {
    scenario(c.scenario);
    ASSERT_TRUE(request({{"kind", "warm"}}));
    const pid_t pid = worker_pid();
    auto reply = request({{"kind", "transcribe"}});
    ASSERT_FALSE(reply) << c.scenario;
    EXPECT_EQ(reply.error(), c.error) << c.scenario;
    EXPECT_EQ(slot_.worker, nullptr);
    EXPECT_TRUE(process_ended(pid));
  }
  // A line of exactly the cap is a reply (not JSON here, so unreadable).
  scenario({{"transcribe", "long"}, {"size", ww::kMaxLine}});
  auto reply = request({{"kind", "transcribe"}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with(wst::kUnreadable)) << reply.error().substr(0, 200);
}

TEST_F(DictationWorker, ARequestPastItsTimeLimitEndsTheWorker) {
  scenario({{"transcribe", "silent"}});
  ASSERT_TRUE(request({{"kind", "warm"}}));
  const pid_t pid = worker_pid();
  auto answered = std::async(std::launch::async, [&] { return request({{"kind", "transcribe"}}, 1s); });
  ASSERT_TRUE(peers::poll_until([&] { return read_text(model_.folder / "requests.log").find("transcribe") != std::string::npos; },
                                peers::kWaitTimeout, 5ms));
  ASSERT_TRUE(clock_->run_for(1000ms, 250ms));
  auto reply = answered.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), wst::kStoppedResponding);
  EXPECT_TRUE(process_ended(pid));
}

TEST_F(DictationWorker, StartFailuresNameWhatIsMissing) {
  std::filesystem::remove_all(model_.folder);
  EXPECT_EQ(ww::spawn_dictation_worker(*runtime_, model_).error(), "Dictation model assets missing: " + model_.folder.string());
  std::filesystem::create_directories(model_.folder);
  std::filesystem::remove(voice() / "korvel-dictation.mjs");
  auto missing = ww::spawn_dictation_worker(*runtime_, model_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Dictation helper missing: ")) << missing.error();

  // A test build's source tree: the script under its "scripts" folder, run from the tree's root.
  std::filesystem::create_directories(dir_ / "tree" / "scripts");
  std::filesystem::copy_file(stand_in(), dir_ / "tree" / "scripts" / "korvel-dictation.mjs");
  options_.resources_dir.reset();
  options_.development_root = dir_ / "tree";
  runtime_ = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(options_);
  ASSERT_TRUE(request({{"kind", "warm"}}));
  EXPECT_EQ(std::filesystem::path(json::parse(read_text(model_.folder / "start.json"))["cwd"].get<std::string>()),
            dir_ / "tree");

  env_["KORVEL_NODE_BINARY"] = (dir_ / "no-node").string();
  env_["PATH"] = (dir_ / "empty").string();
  EXPECT_EQ(ww::spawn_dictation_worker(*runtime_, model_).error(), "Node.js is required for local dictation.");
}

TEST(DictationLines, RoutingRules) {
  ws::PendingStreams pending;
  StreamProbe one, two, three;
  ws::register_stream(pending, 1, one.sink());
  ws::register_stream(pending, 2, two.sink());
  ws::register_stream(pending, 3, three.sink());
  using R = ws::LineRoute;
  struct Case {
    const char* line;
    R route;
  };
  for (const Case& c : {Case{R"({"ok":true})", R::OneShot}, Case{"not json", R::OneShot}, Case{"[1,2]", R::OneShot},
                        Case{R"({"stream":"1","type":"final"})", R::Stream}, Case{R"({"stream":-1,"type":"final"})", R::Stream},
                        Case{R"({"stream":1,"type":"partial","text":""})", R::Stream},
                        Case{R"({"stream":1,"type":"partial"})", R::Stream},
                        Case{R"({"stream":1,"type":"partial","text":"so far"})", R::Stream},
                        Case{R"({"stream":9,"type":"final","ok":true})", R::Stream},
                        Case{R"({"stream":2,"type":"oops","error":"model crashed"})", R::Stream},
                        Case{R"({"stream":3})", R::Stream}, Case{R"({"stream":1,"type":"final","ok":true})", R::Stream},
                        Case{R"({"stream":1,"type":"final","ok":false})", R::Stream}}) {
    EXPECT_EQ(ws::route_worker_line(pending, c.line), c.route) << c.line;
  }
  EXPECT_EQ(*one.partials, std::vector<std::string>{"so far"});
  EXPECT_EQ(std::get<json>(one.answer())["ok"], true) << "the second final of a finished stream is ignored";
  EXPECT_EQ(std::get<std::string>(two.answer()), "model crashed");
  EXPECT_EQ(std::get<std::string>(three.answer()), ws::kStreamFailed);
  EXPECT_TRUE(pending.sinks.empty());
}

TEST(DictationLines, OutputIsCutAtLineFeedsWithinTheCap) {
  ww::OutputLineSplitter splitter;
  std::vector<std::string> lines;
  auto keep = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  EXPECT_TRUE(splitter.feed("one\r\ntw", keep));
  EXPECT_TRUE(splitter.feed("o\nthree", keep));
  EXPECT_TRUE(splitter.finish(keep));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_FALSE(splitter.feed("bad \xff line\n", keep)) << "a line that is not UTF-8 ends the reading";
  ww::OutputLineSplitter capped;
  EXPECT_TRUE(capped.feed(std::string(ww::kMaxLine, 'x'), keep));
  EXPECT_FALSE(capped.feed("x", keep));
}

}  // namespace dictation_worker_test
