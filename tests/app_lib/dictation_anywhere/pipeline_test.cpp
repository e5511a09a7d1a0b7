// The registry of dictation-anywhere recordings: admission of deliveries (start, join, stored
// outcome, cancelled and late), what a started delivery takes with it, the release of an
// abandoned one, supersede and discard, stop marks, image staging's refusals and attachment
// admission.
#include <gtest/gtest.h>

#include "app_lib/dictation_anywhere/pipeline.hpp"
#include "base/async/test_loop.hpp"
#include "peers/log_capture.hpp"

namespace dictation_anywhere_pipeline_test {

namespace da = app_lib::dictation_anywhere;
namespace flights = da::pipeline::flights;

std::vector<std::uint8_t> png(std::uint32_t width, std::uint32_t height, std::size_t size = 24) {
  std::vector<std::uint8_t> bytes{137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (auto v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(v >> shift));
  bytes.resize(std::max(size, bytes.size()));
  return bytes;
}

da::DeliveryOutcome outcome(std::string id, std::uint64_t chars = 0) {
  da::DeliveryOutcome o;
  o.recording_id = std::move(id);
  o.raw_chars = chars;
  return o;
}

flights::FlightGuard start(flights::Pipeline& p, const std::string& id, bool late = false) {
  auto begun = p.begin(id, {}, std::nullopt, late);
  EXPECT_TRUE(begun && std::holds_alternative<flights::Started>(*begun)) << id;
  return std::move(std::get<flights::Started>(*begun).guard);
}

std::vector<std::string> mark_ids(flights::Pipeline& p) {
  return p.with([](flights::Pipeline::State& s) {
    std::vector<std::string> ids;
    for (const auto& m : s.stop_marks) ids.push_back(m.recording_id);
    return ids;
  });
}

TEST(Registry, SecondDeliveryJoinsThenAFinishedOneIsAnsweredFromTheStoreUntilEightNewerFinish) {
  base::async::TestLoop loop;
  flights::Pipeline p;
  auto guard = start(p, "a");
  auto joined = p.begin("a", {}, std::nullopt, false);
  ASSERT_TRUE(joined && std::holds_alternative<flights::Joined>(*joined));
  auto waiting = loop.spawn(std::get<flights::Joined>(*joined).outcome->wait());
  loop.drain();
  EXPECT_FALSE(waiting.done());
  p.finish(std::move(guard), outcome("a", 5));
  loop.drain();
  ASSERT_TRUE(waiting.done());
  EXPECT_EQ(waiting.get(), outcome("a", 5));

  auto again = p.begin("a", {}, std::nullopt, false);
  ASSERT_TRUE(again && std::holds_alternative<flights::Finished>(*again));
  EXPECT_EQ(std::get<flights::Finished>(*again).outcome.raw_chars, 5u);
  p.with([](auto& s) { EXPECT_TRUE(s.flights.empty()); });

  for (int i = 0; i < 8; ++i) p.finish(start(p, "n" + std::to_string(i)), outcome("n" + std::to_string(i)));
  auto anew = p.begin("a", {}, std::nullopt, false);
  ASSERT_TRUE(anew);
  EXPECT_TRUE(std::holds_alternative<flights::Started>(*anew));
}

TEST(Registry, AnAbandonedDeliveryLeavesNothingAndItsJoinersSeeNoOutcome) {
  base::async::TestLoop loop;
  flights::Pipeline p;
  ASSERT_TRUE(p.mark_stop("a", da::StopTarget{40, 7}));
  auto job = std::make_shared<flights::AttachmentJob>();
  p.with([&](auto& s) { s.attachment_jobs["a"] = job; });
  std::optional<flights::FlightGuard> guard = start(p, "a");
  EXPECT_TRUE(job->claimed);
  EXPECT_EQ(guard->stop_target, (da::StopTarget{40, 7}));
  EXPECT_TRUE(mark_ids(p).empty());
  auto joined = p.begin("a", {}, std::nullopt, false);
  auto waiting = loop.spawn(std::get<flights::Joined>(*joined).outcome->wait());
  guard.reset();
  loop.drain();
  ASSERT_TRUE(waiting.done());
  EXPECT_FALSE(waiting.get().has_value());
  EXPECT_TRUE(job->cancel.is_cancelled());
  p.with([](auto& s) {
    EXPECT_TRUE(s.flights.empty());
    EXPECT_TRUE(s.attachment_jobs.empty());
    EXPECT_TRUE(s.finished.empty());
  });
}

TEST(Registry, FinishRemovesTheClaimedJobWithoutCancellingIt) {
  flights::Pipeline p;
  auto job = std::make_shared<flights::AttachmentJob>();
  p.with([&](auto& s) { s.attachment_jobs["a"] = job; });
  p.finish(start(p, "a"), outcome("a"));
  EXPECT_FALSE(job->cancel.is_cancelled());
  p.with([](auto& s) { EXPECT_TRUE(s.attachment_jobs.empty()); });
}

TEST(Registry, SupersedeCancelsJobsWithoutADeliveryAndALateDeliveryIsStillAdmitted) {
  flights::Pipeline p;
  auto idle = std::make_shared<flights::AttachmentJob>();
  auto busy = std::make_shared<flights::AttachmentJob>();
  p.with([&](auto& s) {
    s.attachment_jobs["a"] = idle;
    s.attachment_jobs["b"] = busy;
    s.staged = flights::StagedSet{"c", {}};
  });
  ASSERT_TRUE(p.mark_stop("a", std::nullopt));
  auto running = start(p, "b");
  p.supersede_pending();
  EXPECT_TRUE(idle->cancel.is_cancelled());
  EXPECT_FALSE(busy->cancel.is_cancelled());
  p.with([](auto& s) {
    EXPECT_FALSE(s.staged);
    EXPECT_EQ(s.cancelled, std::deque<std::string>{"a"});
    EXPECT_TRUE(s.attachment_jobs.contains("b"));
  });
  EXPECT_TRUE(mark_ids(p).empty());
  auto refused = p.begin("a", {}, std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "delivery_cancelled");
  auto late = p.begin("a", {}, std::nullopt, true);
  ASSERT_TRUE(late);
  EXPECT_TRUE(std::holds_alternative<flights::Started>(*late));
}

TEST(Registry, TheCancelledQueueHoldsEightAndRefusalsChangeNothing) {
  flights::Pipeline p;
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(p.discard("r" + std::to_string(i)));
  ASSERT_TRUE(p.discard("r5"));  // no repeats
  p.with([](auto& s) { EXPECT_EQ(s.cancelled.size(), 8u); });
  EXPECT_TRUE(p.begin("r0", {}, std::nullopt, false));
  EXPECT_FALSE(p.begin("r1", {}, std::nullopt, false));

  da::ScreenRecording bad{"clip", "s", "relative.mp4", 0, 100};
  auto refused = p.begin("x", {bad}, std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid_screen_recordings");
  p.with([](auto& s) { EXPECT_FALSE(s.flights.contains("x")); });
}

TEST(Registry, ADiscardRaisesTheRunningDeliverysHandlesAndDropsItsStagedSetOnly) {
  flights::Pipeline p;
  auto guard = start(p, "a");
  p.with([](auto& s) { s.staged = flights::StagedSet{"a", {}}; });
  ASSERT_TRUE(p.discard("a"));
  EXPECT_TRUE(guard.skip.is_cancelled());
  EXPECT_TRUE(guard.cancel.is_cancelled());
  p.with([](auto& s) {
    EXPECT_FALSE(s.staged);
    EXPECT_TRUE(s.flights.contains("a"));  // the delivery ends itself
  });
  auto bad = p.discard("no good");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid_recording_id");
}

TEST(Registry, SkipReachesOnlyARunningDeliveryAndIsLogged) {
  peers::LogCapture log;
  flights::Pipeline p;
  p.skip_polish("nobody");
  EXPECT_TRUE(log.records().empty());
  auto guard = start(p, "a");
  p.skip_polish("a");
  EXPECT_TRUE(guard.skip.is_cancelled());
  EXPECT_FALSE(guard.cancel.is_cancelled());
  EXPECT_TRUE(log.has(base::log::Level::Info, "app_lib::dictation_anywhere::pipeline::flights", "[dictation-anywhere] skip recording=a"));
}

TEST(Registry, StopMarksOnePerRecordingAndOnlyTheLastFour) {
  flights::Pipeline p;
  ASSERT_TRUE(p.mark_stop("a", da::StopTarget{1, 2}));
  ASSERT_TRUE(p.mark_stop("a", da::StopTarget{3, 4}));
  EXPECT_EQ(mark_ids(p), std::vector<std::string>{"a"});
  for (std::string id : {"b", "c", "d", "e"}) ASSERT_TRUE(p.mark_stop(id, std::nullopt));
  EXPECT_EQ(mark_ids(p), (std::vector<std::string>{"b", "c", "d", "e"}));
  ASSERT_TRUE(p.mark_stop("c", std::nullopt));
  EXPECT_EQ(mark_ids(p), (std::vector<std::string>{"b", "d", "e", "c"}));
  for (std::string bad : std::vector<std::string>{"", std::string(65, 'a'), "a.b", "caf\xc3\xa9"}) {
    auto refused = p.mark_stop(bad, std::nullopt);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "invalid_recording_id");
  }
  EXPECT_EQ(mark_ids(p).size(), 4u);
}

TEST(Registry, ADeliveryTakesItsOwnStagedImagesInIndexOrderAndLeavesAnotherRecordingsSet) {
  flights::Pipeline p;
  ASSERT_TRUE(p.stage_image("b", 1, png(2, 2), std::nullopt, false, 1));
  auto other = start(p, "a");
  EXPECT_TRUE(other.staged.pngs.empty());
  ASSERT_TRUE(p.stage_image("b", 0, png(1, 1), std::nullopt, true, 1));
  auto guard = start(p, "b");
  ASSERT_EQ(guard.staged.pngs.size(), 2u);
  EXPECT_EQ((*guard.staged.pngs[0])[19], 1);  // index 0 first
  EXPECT_EQ(guard.staged.preview_positions, std::vector<std::size_t>{0});
  p.with([](auto& s) { EXPECT_FALSE(s.staged); });
}

struct StageCase {
  const char* name;
  std::optional<std::string> index;
  std::optional<std::string> deadline;
  std::optional<std::string> kind;
  std::vector<std::uint8_t> body;
  std::string expected;  // empty: accepted
};

TEST(Staging, HeadersAndBodiesAreCheckedInOrder) {
  const std::uint64_t now = 1'000'000;
  const StageCase cases[] = {
      {"plus five", "+5", {}, {}, png(1, 1), ""},
      {"six", "6", {}, {}, png(1, 1), "too_many_images"},
      {"minus one", "-1", {}, {}, png(1, 1), "invalid_image_index"},
      {"lone plus", "+", {}, {}, png(1, 1), "invalid_image_index"},
      {"no index", {}, {}, {}, png(1, 1), "invalid_image_index"},
      {"beyond 64 bits", "18446744073709551616", {}, {}, png(1, 1), "invalid_image_index"},
      {"exactly 8 MiB", "0", {}, {}, png(1, 1, 8 * 1024 * 1024), ""},
      {"a byte more", "0", {}, {}, png(1, 1, 8 * 1024 * 1024 + 1), "too_large"},
      {"4096 square", "0", {}, {}, png(4096, 4096), ""},
      {"4097 wide", "0", {}, {}, png(4097, 1), "too_large"},
      {"zero width", "0", {}, {}, png(0, 1), "not_an_image"},
      {"a jpeg", "0", {}, {}, {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0},
       "not_an_image"},
      {"deadline now", "0", std::to_string(now), {}, png(1, 1), "stage_expired"},
      {"deadline above 2^53-1", "0", "9007199254740992", {}, png(1, 1), "invalid_stage_deadline"},
      {"deadline not a number", "0", "12a", {}, png(1, 1), "invalid_stage_deadline"},
      {"kind in capitals", "0", {}, "Recording-Preview", png(1, 1), "invalid_image_kind"},
      {"preview", "0", {}, "recording-preview", png(1, 1), ""},
  };
  for (const auto& c : cases) {
    flights::Pipeline p;
    ASSERT_TRUE(p.mark_stop("r", std::nullopt));
    flights::StageRequest request{c.body, c.index, "r", c.deadline, c.kind};
    auto staged = flights::stage_image(p, std::move(request), now);
    if (c.expected.empty()) {
      EXPECT_TRUE(staged) << c.name << ": " << staged.error();
    } else {
      ASSERT_FALSE(staged) << c.name;
      EXPECT_EQ(staged.error(), c.expected) << c.name;
      p.with([&](auto& s) { EXPECT_FALSE(s.staged) << c.name; });
    }
  }
  flights::Pipeline p;
  EXPECT_EQ(flights::stage_image(p, {std::nullopt, "0", "r", {}, {}}, now).error(), "not_an_image");
  EXPECT_EQ(flights::stage_image(p, {png(1, 1), "0", {}, {}, {}}, now).error(), "invalid_recording_id");
  EXPECT_EQ(flights::stage_image(p, {png(1, 1), "0", "r", "5", {}}, std::nullopt).error(), "stage_expired");
}

TEST(Staging, ReplacesByIndexAndRefusesDeliveredCancelledAndSupersededRecordings) {
  flights::Pipeline p;
  ASSERT_TRUE(p.stage_image("a", 2, png(1, 1), std::nullopt, false, 1));
  ASSERT_TRUE(p.stage_image("a", 2, png(3, 3), std::nullopt, false, 1));
  p.with([](auto& s) {
    ASSERT_EQ(s.staged->images.size(), 1u);
    EXPECT_EQ((*s.staged->images[2].png)[19], 3);
  });
  // A late image belongs to the newest stopped recording only.
  ASSERT_TRUE(p.mark_stop("a", std::nullopt));
  ASSERT_TRUE(p.mark_stop("b", std::nullopt));
  EXPECT_EQ(p.stage_image("a", 0, png(1, 1), 100, false, 1).error(), "stage_superseded");
  ASSERT_TRUE(p.stage_image("b", 0, png(1, 1), 100, false, 1));
  p.with([](auto& s) { EXPECT_EQ(s.staged->recording_id, "b"); });  // a's set went

  auto guard = start(p, "b");
  EXPECT_EQ(p.stage_image("b", 1, png(1, 1), std::nullopt, false, 1).error(), "already_delivering");
  p.finish(std::move(guard), outcome("b"));
  EXPECT_EQ(p.stage_image("b", 1, png(1, 1), std::nullopt, false, 1).error(), "already_delivering");
  ASSERT_TRUE(p.discard("c"));
  EXPECT_EQ(p.stage_image("c", 0, png(1, 1), std::nullopt, false, 1).error(), "already_delivering");
}

TEST(Attachments, AdmissionAnswers) {
  flights::Pipeline p;
  auto request = [](std::string id, bool auto_paste = true) { return flights::AttachmentRequest{std::move(id), auto_paste, {}, {}}; };
  ASSERT_TRUE(p.stage_image("a", 0, png(1, 1), std::nullopt, false, 1));
  EXPECT_EQ(p.begin_attachments(request("a", false)).value(), nullptr);  // auto_paste off: nothing
  EXPECT_EQ(p.begin_attachments(request("a")).value(), nullptr);         // no stop mark
  ASSERT_TRUE(p.mark_stop("a", std::nullopt));
  EXPECT_EQ(p.begin_attachments(request("a")).value(), nullptr);  // marked without a window
  ASSERT_TRUE(p.mark_stop("a", da::StopTarget{40, 7}));
  auto job = p.begin_attachments(request("a"));
  ASSERT_TRUE(job && *job);
  EXPECT_EQ((*job)->images.pngs.size(), 1u);
  EXPECT_EQ((*job)->stop_target, (da::StopTarget{40, 7}));
  EXPECT_EQ(p.begin_attachments(request("a")).value(), nullptr);  // already running
  EXPECT_EQ(mark_ids(p), std::vector<std::string>{"a"});          // the mark stays for the delivery

  ASSERT_TRUE(p.mark_stop("n", da::StopTarget{40, 7}));
  EXPECT_EQ(p.begin_attachments(request("n")).value(), nullptr);  // nothing to deliver
  for (int i = 0; i < 7; ++i) {
    const std::string id = "j" + std::to_string(i);
    ASSERT_TRUE(p.mark_stop(id, da::StopTarget{40, 7}));
    ASSERT_TRUE(p.stage_image(id, 0, png(1, 1), std::nullopt, false, 1));
    ASSERT_TRUE(p.begin_attachments(request(id)).value());
  }
  ASSERT_TRUE(p.mark_stop("ninth", da::StopTarget{40, 7}));
  EXPECT_EQ(p.begin_attachments(request("ninth")).error(), "attachments_busy");

  auto guard = start(p, "d");
  EXPECT_EQ(p.begin_attachments(request("d")).error(), "already_delivering");
  ASSERT_TRUE(p.discard("e"));
  EXPECT_EQ(p.begin_attachments(request("e")).error(), "delivery_cancelled");
  EXPECT_EQ(p.begin_attachments(request("bad id")).error(), "invalid_recording_id");
  flights::AttachmentRequest clips = request("f");
  clips.screen_recordings.push_back({"clip", "s", "/tmp/a.txt", 0, 100});
  EXPECT_EQ(p.begin_attachments(clips).error(), "invalid_screen_recordings");
}

TEST(Retry, AClaimHoldsItsIdUntilDropped) {
  flights::Pipeline p;
  {
    auto claim = p.claim_retry("h");
    ASSERT_TRUE(claim);
    EXPECT_EQ(p.claim_retry("h").error(), "busy");
  }
  EXPECT_TRUE(p.claim_retry("h"));
}

}  // namespace dictation_anywhere_pipeline_test
