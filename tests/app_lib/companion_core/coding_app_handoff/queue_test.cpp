#include <gtest/gtest.h>

#include "app_lib/companion_core/coding_app_handoff_queue.hpp"

namespace q = app_lib::companion_core::coding_app_handoff_queue;

namespace {

q::HandoffEntry entry(q::CodingApp app, std::string key, q::HandoffReady ready,
                      q::HandoffEntryState state = q::HandoffEntryState::Pending) {
  return {app, key, "link:" + key, 5, state, std::move(ready)};
}

TEST(HandoffQueueFile, WritesMembersInOrderAndReadsBack) {
  q::HandoffQueue queue;
  queue.pending.push_back(entry(q::CodingApp::OpenCode, "a", q::HandoffReady::after(1500)));
  queue.pending.push_back(
      entry(q::CodingApp::Claude, "b", q::HandoffReady::on_file("/t/s.jsonl"), q::HandoffEntryState::InFlight));
  queue.done = {"x", "y"};
  auto text = q::write_queue(queue);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"pending":[{"target":"open_code","key":"a","link":"link:a","enqueued_at":5,"state":"pending",)"
            R"("ready":{"after_ms":1500}},{"target":"claude","key":"b","link":"link:b","enqueued_at":5,)"
            R"("state":"in_flight","ready":{"file":"/t/s.jsonl"}}],"done":["x","y"]})");
  auto back = q::read_queue(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, queue);
}

TEST(HandoffQueueFile, PathThatIsNotUtf8CannotBeWritten) {
  q::HandoffQueue queue;
  queue.pending.push_back(entry(q::CodingApp::Claude, "k", q::HandoffReady::on_file(std::string("/t/\xff.jsonl"))));
  auto text = q::write_queue(queue);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
}

constexpr const char* kGood = R"({"target":"codex","key":"k","link":"l","enqueued_at":5,"state":"pending","ready":{"after_ms":0}})";

TEST(HandoffQueueFile, ReadsAcceptedForms) {
  struct Case {
    const char* text;
    std::size_t pending;
    std::size_t done;
  };
  const Case cases[] = {
      {"{}", 0, 0},
      {R"({"pending":[]})", 0, 0},
      {R"({"done":["a"],"other":{"x":[1]}})", 0, 1},
      {R"([[],["a","b"]])", 0, 2},
      {R"([[]])", 0, 0},
      {R"({"pending":[["codex","k","l",5,"pending",{"after_ms":0}]]})", 1, 0},
      {R"({"pending":[{"target":"codex","key":"k","link":"l","enqueued_at":5,"state":{"in_flight":null},"ready":{"after_ms":0},"extra":[{}]}]})",
       1, 0},
  };
  for (const auto& c : cases) {
    auto queue = q::read_queue(c.text);
    ASSERT_TRUE(queue) << c.text << ": " << queue.error();
    EXPECT_EQ(queue->pending.size(), c.pending) << c.text;
    EXPECT_EQ(queue->done.size(), c.done) << c.text;
  }
  auto in_flight = q::read_queue(
      R"({"pending":[{"target":"codex","key":"k","link":"l","enqueued_at":5,"state":{"in_flight":null},"ready":{"after_ms":0}}]})");
  EXPECT_EQ(in_flight->pending[0].state, q::HandoffEntryState::InFlight);
}

// The failure texts the record form fixes (without their position suffix).
TEST(HandoffQueueFile, RefusesWithTheRecordTexts) {
  struct Case {
    std::string pending;
    std::string error;
  };
  const Case cases[] = {
      {R"([{"key":"k","link":"l","enqueued_at":5,"state":"pending","ready":{"after_ms":0}}])", "missing field `target`"},
      {R"([{"target":"codex","link":"l","enqueued_at":5,"state":"pending"}])", "missing field `key`"},
      {R"([{"target":"codex","key":"k","link":"l","enqueued_at":5,"state":"pending"}])", "missing field `ready`"},
      {R"([{"target":"codex","key":"k","key":"j","link":"l","enqueued_at":5,"state":"pending","ready":{"after_ms":0}}])",
       "duplicate field `key`"},
      {R"([{"target":"opencode","key":"k","link":"l","enqueued_at":5,"state":"pending","ready":{"after_ms":0}}])",
       "unknown variant `opencode`, expected one of `claude`, `open_code`, `codex`"},
      {R"([{"target":"codex","key":"k","link":"l","enqueued_at":5,"state":"In_flight","ready":{"after_ms":0}}])",
       "unknown variant `In_flight`, expected `pending` or `in_flight`"},
      {R"([{"target":"codex","key":"k","link":"l","enqueued_at":5,"state":"pending","ready":"after_ms"}])",
       "invalid type: unit variant, expected newtype variant"},
      {R"([{"target":"codex","key":"k","link":"l","enqueued_at":5,"state":"pending","ready":{"after_ms":-1}}])",
       "invalid value: integer `-1`, expected u64"},
      {R"([{"target":"codex","key":"k","link":"l","enqueued_at":5,"state":"pending","ready":{"file":3}}])",
       "invalid type: integer `3`, expected path string"},
      {R"([{"target":"codex","key":"k","link":"l","enqueued_at":5,"state":"pending","ready":{"soon":1}}])",
       "unknown variant `soon`, expected `file` or `after_ms`"},
      {R"([["codex","k","l",5,"pending"]])", "invalid length 5, expected struct Entry with 6 elements"},
      {R"({"a":1})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto entries = q::read_pending_entries(c.pending);
    ASSERT_FALSE(entries) << c.pending;
    EXPECT_TRUE(entries.error().starts_with(c.error + " at line ")) << c.pending << "\n" << entries.error();
    auto queue = q::read_queue(R"({"pending":)" + c.pending + "}");
    EXPECT_FALSE(queue) << c.pending;
  }
  EXPECT_FALSE(q::read_queue(R"({"pending":[],"pending":[]})"));
  EXPECT_FALSE(q::read_queue(R"({"done":[1]})"));
  EXPECT_TRUE(q::read_queue(std::string(R"({"pending":[)") + kGood + "]}"));
}

}  // namespace
