// The prepared reply clip and the chunk queue of spoken replies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "app_lib/lib/commands/command_test_app.hpp"
#include "app_lib/lib/commands/prepared_voice.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace lib = app_lib::lib;
using nlohmann::json;

class PreparedVoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / fmt::format("korvel-voice-{}", ::getpid());
    stdfs::create_directories(dir_);
    lib::take_prepared_voice();
  }
  void TearDown() override {
    lib::take_prepared_voice();
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  lib::AudioChunk chunk(std::uint64_t number) {
    lib::AudioChunk c{dir_ / fmt::format("chunk-{}.wav", number), number};
    std::ofstream(c.path) << "RIFF";
    return c;
  }
  lib::PreparedVoice clip(std::string id, std::shared_ptr<lib::ChunkQueue> queue) {
    return lib::PreparedVoice{std::move(id), "Hello.", "eve", lib::reply_voice_generation().load(), std::move(queue)};
  }
  stdfs::path dir_;
};

TEST_F(PreparedVoiceTest, MatchesOnlyWhenReadyCurrentAndEqual) {
  auto queue = std::make_shared<lib::ChunkQueue>();
  lib::store_prepared_voice(clip("p1", queue));
  // Still running with no chunk: not ready yet.
  EXPECT_EQ(lib::take_matching_prepared_voice("p1", "Hello.", "eve").error(), lib::kPreparedVoiceMismatch);
  EXPECT_TRUE(queue->enqueue(chunk(1)));
  EXPECT_FALSE(lib::take_matching_prepared_voice("p1", "Hello.", "george"));
  EXPECT_FALSE(lib::take_matching_prepared_voice("p2", "Hello.", "eve"));
  EXPECT_EQ(lib::prepared_voice_id(), "p1");  // a mismatch leaves the slot as it was
  auto taken = lib::take_matching_prepared_voice("p1", "Hello.", "eve");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->get(), queue.get());
  EXPECT_EQ(lib::prepared_voice_id(), std::nullopt);
  EXPECT_FALSE(queue->closed());  // taken out, not discarded
  EXPECT_EQ(queue->size(), 1u);
}

TEST_F(PreparedVoiceTest, StaleAfterANewerRequestOrACancel) {
  auto queue = std::make_shared<lib::ChunkQueue>();
  queue->enqueue(chunk(1));
  lib::store_prepared_voice(clip("p1", queue));
  ++lib::reply_voice_generation();
  EXPECT_EQ(lib::take_matching_prepared_voice("p1", "Hello.", "eve").error(), lib::kPreparedVoiceMismatch);

  auto finished = std::make_shared<lib::ChunkQueue>();
  finished->finish();  // finished without a chunk is ready
  lib::store_prepared_voice(clip("p2", finished));
  EXPECT_TRUE(queue->closed());  // the replaced clip was discarded
  lib::take_prepared_voice();    // what a cancel does
  EXPECT_TRUE(finished->closed());
  EXPECT_FALSE(lib::take_matching_prepared_voice("p2", "Hello.", "eve"));
}

TEST_F(PreparedVoiceTest, DiscardByIdClosesTheQueueAndDeletesItsChunks) {
  auto queue = std::make_shared<lib::ChunkQueue>();
  const auto first = chunk(1);
  queue->enqueue(first);
  lib::store_prepared_voice(clip("p1", queue));
  lib::discard_prepared_voice("other");
  EXPECT_EQ(lib::prepared_voice_id(), "p1");
  EXPECT_TRUE(stdfs::exists(first.path));
  lib::discard_prepared_voice("p1");
  EXPECT_EQ(lib::prepared_voice_id(), std::nullopt);
  EXPECT_TRUE(queue->closed());
  EXPECT_FALSE(stdfs::exists(first.path));
  // A chunk offered after the close is deleted and refused.
  const auto late = chunk(2);
  EXPECT_FALSE(queue->enqueue(late));
  EXPECT_FALSE(stdfs::exists(late.path));
}

TEST_F(PreparedVoiceTest, PlayerTakesChunksInOrderThenTheEnd) {
  lib::ChunkQueue queue;
  queue.enqueue(chunk(1));
  queue.enqueue(chunk(2));
  EXPECT_EQ(queue.next(std::chrono::milliseconds(0)).chunk->number, 1u);
  EXPECT_EQ(queue.next(std::chrono::milliseconds(0)).chunk->number, 2u);
  auto idle = queue.next(std::chrono::milliseconds(0));
  EXPECT_FALSE(idle.chunk);
  EXPECT_EQ(idle.status, lib::ChunkQueue::Status::running);
  std::thread producer([&] { queue.fail("voice helper failed"); });
  auto end = queue.next(std::chrono::seconds(10));
  producer.join();
  EXPECT_EQ(end.status, lib::ChunkQueue::Status::failed);
  EXPECT_EQ(end.error, "voice helper failed");
  queue.finish();  // the end is set once
  EXPECT_EQ(queue.status(), lib::ChunkQueue::Status::failed);
}

TEST_F(PreparedVoiceTest, DiscardCommandDropsOnlyItsClip) {
  shell::App app = command_test::make_app();
  lib::store_prepared_voice(clip("p1", std::make_shared<lib::ChunkQueue>()));
  EXPECT_EQ(command_test::text(command_test::call(app, "korvel_agent_voice_discard_prepared", json{{"preparedId", "p2"}})),
            "null");
  EXPECT_EQ(lib::prepared_voice_id(), "p1");
  EXPECT_EQ(command_test::text(command_test::call(app, "korvel_agent_voice_discard_prepared", json{{"preparedId", "p1"}})),
            "null");
  EXPECT_EQ(lib::prepared_voice_id(), std::nullopt);
}

}  // namespace
