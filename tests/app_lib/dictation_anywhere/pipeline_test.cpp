#include "app_lib/dictation_anywhere/pipeline.hpp"

#include <gtest/gtest.h>

namespace {

namespace flights = app_lib::dictation_anywhere::pipeline::flights;

std::vector<std::string> mark_ids(flights::Pipeline& p) {
  return p.with([](flights::Pipeline::Parts& parts) {
    std::vector<std::string> ids;
    for (const auto& m : parts.stop_marks) ids.push_back(m.recording_id);
    return ids;
  });
}

std::vector<std::string> discarded(flights::Pipeline& p) {
  return p.with([](flights::Pipeline::Parts& parts) {
    return std::vector<std::string>(parts.discarded.begin(), parts.discarded.end());
  });
}

TEST(StopMarks, OnePerRecordingAndOnlyTheLastFour) {
  flights::Pipeline p;
  const flights::ForegroundAtStop first{true, 41, 7};
  const flights::ForegroundAtStop second{true, 42, 8};
  ASSERT_TRUE(flights::mark_stop(p, "a", first));
  ASSERT_TRUE(flights::mark_stop(p, "a", second));
  EXPECT_EQ(mark_ids(p), std::vector<std::string>{"a"});
  EXPECT_EQ(p.with([](auto& parts) { return parts.stop_marks.back().foreground; }), second);

  for (std::string id : {"b", "c", "d", "e"}) ASSERT_TRUE(flights::mark_stop(p, id, {}));
  EXPECT_EQ(mark_ids(p), (std::vector<std::string>{"b", "c", "d", "e"}));
  // Marking a recording already marked makes room by dropping its own mark, not the oldest.
  ASSERT_TRUE(flights::mark_stop(p, "c", {}));
  EXPECT_EQ(mark_ids(p), (std::vector<std::string>{"b", "d", "e", "c"}));

  auto bad = flights::mark_stop(p, "no good", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid_recording_id");
  EXPECT_EQ(mark_ids(p).size(), 4u);
}

TEST(DiscardAttachments, CancelsWhatTheRecordingHasAndRemembersTheLastEight) {
  flights::Pipeline p;
  auto set = std::make_shared<flights::AttachmentSet>();
  auto delivery = std::make_shared<flights::RunningDelivery>();
  int woken = 0;
  set->cancelled.on_set([&] { ++woken; });
  delivery->cancel_delivery.on_set([&] { ++woken; });
  p.with([&](flights::Pipeline::Parts& parts) {
    parts.attachment_sets["r1"] = set;
    parts.attachment_sets["r2"] = std::make_shared<flights::AttachmentSet>();
    parts.deliveries["r1"] = delivery;
    parts.active = flights::ActiveAttachments{"r1", {{"img-1", base::json::Value("x")}}};
  });
  ASSERT_TRUE(flights::mark_stop(p, "r1", {}));
  ASSERT_TRUE(flights::mark_stop(p, "r2", {}));

  ASSERT_TRUE(flights::discard_attachments(p, "r1"));
  EXPECT_TRUE(set->cancelled.is_set());
  EXPECT_TRUE(delivery->cancel_polish.is_set());
  EXPECT_TRUE(delivery->cancel_delivery.is_set());
  EXPECT_EQ(woken, 2);
  p.with([](flights::Pipeline::Parts& parts) {
    EXPECT_FALSE(parts.attachment_sets.contains("r1"));
    EXPECT_TRUE(parts.attachment_sets.contains("r2"));
    EXPECT_TRUE(parts.deliveries.contains("r1"));  // the delivery ends itself
    EXPECT_FALSE(parts.active.has_value());
  });
  EXPECT_EQ(mark_ids(p), std::vector<std::string>{"r2"});

  // Nothing staged: still recorded and its marks still go; a repeat is kept once.
  ASSERT_TRUE(flights::discard_attachments(p, "r2"));
  ASSERT_TRUE(flights::discard_attachments(p, "r2"));
  EXPECT_TRUE(mark_ids(p).empty());
  EXPECT_EQ(discarded(p), (std::vector<std::string>{"r1", "r2"}));

  for (int i = 3; i <= 9; ++i) ASSERT_TRUE(flights::discard_attachments(p, "r" + std::to_string(i)));
  EXPECT_EQ(discarded(p), (std::vector<std::string>{"r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9"}));
  EXPECT_FALSE(flights::was_discarded(p, "r1"));
  EXPECT_TRUE(flights::was_discarded(p, "r9"));

  auto bad = flights::discard_attachments(p, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid_recording_id");
}

TEST(KeptResults, OnePerRecordingAndOnlyTheLastEight) {
  flights::Pipeline p;
  const auto result = [](std::string id, std::uint64_t chars) {
    app_lib::dictation_anywhere::DeliveryOutcome r;
    r.recording_id = std::move(id);
    r.raw_chars = chars;
    return r;
  };
  flights::keep_result(p, result("a", 1));
  flights::keep_result(p, result("a", 2));
  EXPECT_EQ(flights::kept_result(p, "a")->raw_chars, 2u);
  for (int i = 0; i < 7; ++i) flights::keep_result(p, result("r" + std::to_string(i), 0));
  EXPECT_TRUE(flights::kept_result(p, "a"));  // eight kept: "a" and seven others
  flights::keep_result(p, result("r7", 0));
  EXPECT_FALSE(flights::kept_result(p, "a"));
  EXPECT_TRUE(flights::kept_result(p, "r7"));
}

TEST(Signal, WakesLateWaitersAtOnceAndEachWaiterOnce) {
  flights::Signal s;
  int early = 0, late = 0;
  s.on_set([&] { ++early; });
  s.set();
  s.set();
  s.on_set([&] { ++late; });
  EXPECT_EQ(early, 1);
  EXPECT_EQ(late, 1);
}

}  // namespace
