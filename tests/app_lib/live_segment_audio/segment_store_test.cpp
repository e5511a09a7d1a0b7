// The segment store: which appends are kept, what answers recognition_echo_cancelled, the bounds
// (6 segments, 64 MiB), the coupling history and its percentile, and what a take drops.
#include <gtest/gtest.h>

#include <vector>

#include "app_lib/live_segment_audio/segment_store.hpp"

namespace segment_store_test {

namespace lsa = app_lib::live_segment_audio;
using Instant = app_lib::voice_clock::Instant;

const std::vector<float> kFrame(480, 0.1f);
const std::vector<float> kQuiet(480, 0.001f);

TEST(SegmentStore, AppendsKeepFramesAndAnswerWhetherAllWereCancelled) {
  lsa::LiveSegmentAudio store;
  EXPECT_TRUE(store.append(1, kFrame, true, std::nullopt, 10'000));
  EXPECT_TRUE(store.append(1, {}, true, std::nullopt, 10'010));  // empty: a frame record, rms 0
  EXPECT_FALSE(store.append(1, kFrame, false, std::nullopt, 10'020));
  EXPECT_FALSE(store.append(1, kFrame, true, std::nullopt, 10'030));  // once unclean, always
  auto* s = store.find(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->frames_seen, 4u);
  EXPECT_EQ(s->unclean_frames, 1u);
  EXPECT_EQ(s->total_samples, 1440u);
  ASSERT_EQ(s->frames.size(), 4u);
  EXPECT_FLOAT_EQ(s->frames[1].rms, 0.0f);
  EXPECT_EQ(s->frames[2].sample_offset, 480u);
  EXPECT_NEAR(s->frames[0].rms, 0.1f, 1e-6);
  EXPECT_DOUBLE_EQ(*s->start_ms, 10'000.0 - 10.0);
  EXPECT_EQ(store.stored_bytes(), 1440u * 4);
}

TEST(SegmentStore, TheSeventhSegmentPushesOutTheOldestAndItsStreamIsCancelled) {
  lsa::LiveSegmentAudio store;
  std::vector<std::shared_ptr<app_lib::whisper_stream::StreamShared>> streams;
  store.set_feed_factory([&](std::uint64_t) {
    app_lib::whisper_stream::DictationStream stream;
    stream.audio = std::make_shared<app_lib::whisper_stream::AudioQueue>();
    stream.shared = std::make_shared<app_lib::whisper_stream::StreamShared>();
    streams.push_back(stream.shared);
    return std::optional(std::move(stream));
  });
  for (std::uint64_t id = 1; id <= 7; ++id) store.append(id, kFrame, true, std::nullopt, 0);
  ASSERT_EQ(store.segments().size(), 6u);
  EXPECT_EQ(store.segments().front().segment_id, 2u);
  EXPECT_EQ(store.stored_bytes(), 6u * 480 * 4);
  EXPECT_TRUE(streams[0]->cancel.load());
  EXPECT_FALSE(streams[1]->cancel.load());
  EXPECT_EQ(streams[1]->backlog.load(), 480u);  // the audio went to the segment's stream too
}

TEST(SegmentStore, TakingASegmentDropsOlderOnesAndLaterAppendsForThem) {
  lsa::LiveSegmentAudio store;
  for (std::uint64_t id : {2, 3, 4, 5}) store.append(id, kFrame, true, std::nullopt, 0);
  EXPECT_FALSE(store.take_segment(4, Instant{}).audio) << "not closing yet";
  store.mark_closing(4);
  auto taken = store.take_segment(4, Instant{} + std::chrono::seconds(1));
  ASSERT_TRUE(taken.audio);
  EXPECT_EQ(taken.audio->total_samples, 480u);
  EXPECT_EQ(taken.mark, Instant{} + std::chrono::seconds(1));
  ASSERT_EQ(store.segments().size(), 1u);  // 2 and 3 went with it, closing or not
  EXPECT_EQ(store.segments().front().segment_id, 5u);
  EXPECT_EQ(store.stored_bytes(), 480u * 4);
  EXPECT_FALSE(store.append(3, kFrame, true, std::nullopt, 0));
  EXPECT_FALSE(store.find(3));
  EXPECT_FALSE(store.take_segment(9, Instant{}).audio);
  // A segment closed before its audio arrived (still in the echo lane) is taken with it.
  store.mark_closing(6);
  store.append(6, kFrame, true, std::nullopt, 0);
  EXPECT_TRUE(store.take_segment(6, Instant{}).audio);
}

TEST(SegmentStore, AFullStoreRefusesSamplesButStillCountsFramesAndKeepsNoLevels) {
  lsa::LiveSegmentAudio store;
  const std::vector<float> big(lsa::kMaxStoredBytes / 4 - 100, 0.0f);
  store.append(1, big, true, std::nullopt, 0);
  EXPECT_TRUE(store.append(1, kFrame, true, std::pair{0.5f, 0.5f}, 0));
  auto* s = store.find(1);
  EXPECT_TRUE(s->overflowed);
  EXPECT_EQ(s->frames_seen, 2u);
  ASSERT_EQ(s->frames.size(), 1u);
  EXPECT_FALSE(s->frames.back().has_levels) << "the level pair belongs to the refused frame";
}

// One block of 25 quiet frames with levels measures one coupling ratio for its segment.
void quiet_block(lsa::LiveSegmentAudio& store, std::uint64_t id, float mic, float reference) {
  for (int i = 0; i < 25; ++i) store.append(id, kQuiet, true, std::pair{mic, reference}, 0);
}

TEST(SegmentStore, TheCouplingPercentileTakesOtherSegmentsQuietPlayingBlocks) {
  lsa::LiveSegmentAudio store;
  quiet_block(store, 1, 0.1f, 0.001f);  // reference mean square 1e-6: nothing playing
  for (int i = 0; i < 25; ++i) store.append(1, kFrame, true, std::pair{0.1f, 0.1f}, 0);  // someone speaks
  EXPECT_TRUE(store.coupling_history().empty());
  for (int i = 0; i < 7; ++i) quiet_block(store, 2, 0.01f * static_cast<float>(i + 1), 0.1f);
  EXPECT_EQ(store.coupling_history().size(), 7u);
  EXPECT_FALSE(store.echo_coupling_percentile(3));
  for (int i = 7; i < 10; ++i) quiet_block(store, 2, 0.01f * static_cast<float>(i + 1), 0.1f);
  ASSERT_TRUE(store.echo_coupling_percentile(3));
  EXPECT_NEAR(*store.echo_coupling_percentile(3), 0.09f, 1e-4) << "index 2 of ten: (0.03/0.1)^2";
  EXPECT_FALSE(store.echo_coupling_percentile(2)) << "a segment's own blocks are left out";
  for (int i = 0; i < 30; ++i) quiet_block(store, 4, 0.05f, 0.1f);
  EXPECT_EQ(store.coupling_history().size(), lsa::kCouplingHistory);
}

TEST(SegmentStore, AStreamBacklogOverThirtySecondsLosesTheBlock) {
  lsa::LiveSegmentAudio store;
  auto shared = std::make_shared<app_lib::whisper_stream::StreamShared>();
  store.set_feed_factory([&](std::uint64_t) {
    app_lib::whisper_stream::DictationStream stream;
    stream.audio = std::make_shared<app_lib::whisper_stream::AudioQueue>();
    stream.shared = shared;
    return std::optional(std::move(stream));
  });
  shared->backlog = 1'440'000 - 480;
  store.append(1, kFrame, true, std::nullopt, 0);
  EXPECT_FALSE(shared->fell_behind.load());
  store.append(1, kFrame, true, std::nullopt, 0);
  EXPECT_TRUE(shared->fell_behind.load());
  EXPECT_EQ(shared->backlog.load(), 1'440'000u);
}

}  // namespace segment_store_test
