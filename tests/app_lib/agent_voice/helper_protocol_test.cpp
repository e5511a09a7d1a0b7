// The program's own reply-voice helper (resources/agent-voice/korvel-agent-voice.mjs on flite)
// spoken to through the worker's building blocks: step notices before each chunk, chunks of at
// most 600 code points cut at sentence ends, a cancel answered once with {"cancelled":true}; and
// the per-user folder of the reply audio.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "app_lib/agent_voice/agent_voice.hpp"
#include "app_lib/audio_playback/wav.hpp"
#include "app_lib/voice_runtime.hpp"
#include "base/process/process.hpp"
#include "peers/build_paths.hpp"
#include "peers/temp_dir.hpp"
#include "platform/audio/audio_host.hpp"

namespace {

namespace avw = app_lib::agent_voice_worker;
using nlohmann::json;

class HelperProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"node", "flite"}) {
      if (!base::process::find_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    app_lib::voice_runtime::VoiceRuntime::Options options;
    options.host = platform::audio::no_audio_host("none");
    options.resources_dir = std::filesystem::path(KORVEL_FIXTURES_DIR).parent_path().parent_path() / "resources";
    runtime_ = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
    worker_ = std::make_shared<avw::AgentVoiceWorker>(runtime_, avw::AgentVoiceWorker::Options{});
  }
  peers::TempDir dir_{"korvel-helper"};
  std::shared_ptr<app_lib::voice_runtime::VoiceRuntime> runtime_;
  std::shared_ptr<avw::AgentVoiceWorker> worker_;
};

TEST_F(HelperProtocol, StreamsALongReplyInChunksAndAnswersACancelOnce) {
  std::string text = "Short first sentence. ";
  while (text.size() < 1500) text += "Here is another sentence of a long reply, with some words in it. ";
  auto lock = worker_->lock_helper();
  auto helper = worker_->spawn_helper();
  ASSERT_TRUE(helper) << helper.error();
  const json request{{"kind", "synthesize_stream"}, {"text", text}, {"voice", "george"}, {"outputPrefix", (dir_ / "c-").string()}};
  ASSERT_EQ(*worker_->send_request(request.dump(), avw::RequestClass::Speech, false, 0), avw::AgentVoiceWorker::Sent::Sent);
  std::vector<std::string> chunks;
  for (;;) {
    auto reply = worker_->next_reply(**helper);
    ASSERT_TRUE(reply) << reply.error().text;
    ASSERT_TRUE(avw::AgentVoiceWorker::reply_ok(*reply)) << reply->dump();
    if (reply->value("done", false)) break;
    chunks.push_back((*reply)["outputPath"]);
    EXPECT_EQ((*reply)["lang"], "en");
  }
  ASSERT_TRUE(worker_->finish_request(**helper));
  ASSERT_GE(chunks.size(), 4u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i], (dir_ / ("c-" + std::to_string(i) + ".wav")).string());
    auto clip = app_lib::audio_playback::load_wav_file(chunks[i]);
    ASSERT_TRUE(clip) << clip.error();
    EXPECT_GT(clip->frames(), clip->sample_rate / 10) << "chunk " << i << " holds speech";
  }

  // A cancel while a long reply streams: its chunks stop and one {"cancelled":true} ends it.
  ASSERT_EQ(*worker_->send_request(json{{"kind", "synthesize_stream"}, {"text", text}, {"voice", "eve"},
                                        {"outputPrefix", (dir_ / "d-").string()}}.dump(),
                                   avw::RequestClass::Speech, false, 0),
            avw::AgentVoiceWorker::Sent::Sent);
  auto first = worker_->next_reply(**helper);
  ASSERT_TRUE(first && first->contains("outputPath")) << (first ? first->dump() : first.error().text);
  worker_->cancel_current();
  int cancelled = 0;
  for (;;) {
    auto reply = worker_->next_reply(**helper);
    ASSERT_TRUE(reply) << reply.error().text;
    ASSERT_FALSE(reply->value("done", false)) << "a cancelled reply does not finish";
    if (reply->value("cancelled", false)) {
      ++cancelled;
      break;
    }
  }
  worker_->set_idle();
  EXPECT_EQ(cancelled, 1);
  // The helper goes on serving the next request.
  auto warm = json{{"kind", "warm"}};
  lock.unlock();
  EXPECT_TRUE(worker_->synthesize(warm, avw::RequestClass::Warm, false, 0));
}

TEST_F(HelperProtocol, OneFileSynthesisNamesItsLanguages) {
  const auto out = dir_ / "one.wav";
  auto path = worker_->synthesize_to_file("Hello there.", "michael", out, worker_->current_sequence());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, out);
  EXPECT_TRUE(app_lib::audio_playback::load_wav_file(out));
  EXPECT_EQ(worker_->warm_target()->languages, std::vector<std::string>{"en"});
}

TEST(ReplyAudioFolder, IsAFolderOfThisUserThatNobodyElseMayEnter) {
  peers::TempDir dir("korvel-audio-folder");
  app_lib::voice_runtime::VoiceRuntime::Options options;
  options.host = platform::audio::no_audio_host("none");
  auto runtime = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
  auto folder = [&](std::filesystem::path p) {
    app_lib::agent_voice::AgentVoice::Options o;
    o.temp_dir = std::move(p);
    return std::make_shared<app_lib::agent_voice::AgentVoice>(runtime, o)->temp_dir();
  };
  auto made = folder(dir / "new");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(peers::mode_of(*made) & 0777, 0700u);
  ::mkdir((dir / "open").c_str(), 0777);
  ::chmod((dir / "open").c_str(), 0777);
  ASSERT_TRUE(folder(dir / "open"));
  EXPECT_EQ(peers::mode_of(dir / "open") & 0777, 0700u) << "a folder others may enter is closed first";
  std::filesystem::create_directory_symlink(dir / "new", dir / "link");
  auto linked = folder(dir / "link");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().starts_with("open voice folder: ")) << linked.error();
}

}  // namespace
