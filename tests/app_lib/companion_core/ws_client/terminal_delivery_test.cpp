#include "app_lib/companion_core/ws_client/terminal_delivery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/async/test_loop.hpp"
#include "app_lib/companion_core/steering_lifecycle.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"

namespace app_lib::companion_core::ws_client::terminal_delivery {
namespace {

using namespace std::chrono_literals;
using steering_lifecycle::SteeringLifecycle;

Value assistant(const std::string& exec, const Value& event) {
  Value e = event;
  e["type"] = "assistant";
  return Value{{"type", "stream.event"}, {"data", {{"execution_id", exec}, {"event", e}}}};
}

Value text_event(const std::string& text, Value extra = Value::object()) {
  Value e{{"message", {{"content", Value::array({Value{{"type", "text"}, {"text", text}}})}}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
  return e;
}

Value terminal(const std::string& type, const Value& id) {
  return Value{{"type", type}, {"data", {{"execution_id", id}, {"usage", {{"in", 3}}}, {"cost_usd", 0.5}}}};
}

Value text_event_block(const std::string& text, const std::string& item_id) {
  return Value{{"text", text}, {"item_id", item_id}};
}

// An outbound frame's capture as the sender makes it: queued, then finished once written.
void capture(const std::shared_ptr<TerminalDeliveryState>& state, const Value& frame) {
  TerminalDeliveryState::defer_assistant_capture(state, frame).finish();
}

std::vector<Value> blocks_of(const TerminalDeliveryState& s, const std::string& id) {
  std::vector<Value> out;
  if (auto o = s.assistant_output(id))
    for (auto& b : o->blocks) out.push_back(b.block);
  return out;
}

TEST(AssistantOutputCapture, FoldsStreamingPartialsAndRepeats) {
  auto state = std::make_shared<TerminalDeliveryState>();
  auto& s = *state;
  capture(state, assistant("e1", text_event("Hel", {{"item_id", "a"}, {"_streaming", true}})));
  capture(state, assistant("e1", text_event("Hello", {{"item_id", "a"}})));
  EXPECT_EQ(blocks_of(s, "e1"), std::vector<Value>{Value::parse(R"({"item_id":"a","text":"Hello"})")});

  capture(state, assistant("e2", text_event("Hel", {{"_streaming", true}})));
  capture(state, assistant("e2", text_event("Hello", {{"_streaming", true}})));
  capture(state, assistant("e2", text_event("Hello and more", {{"phase", "final_answer"}})));
  capture(state, assistant("e2", text_event("Hello and more", {{"phase", "final_answer"}})));
  EXPECT_EQ(blocks_of(s, "e2"), std::vector<Value>{Value::parse(R"({"phase":"final_answer","text":"Hello and more"})")});

  // A partial without an item id is only ever replaced by another such partial; a block with a
  // new item id is a block of its own, and a later phase replaces the whole of its item's block.
  capture(state, assistant("e3", text_event("P", {{"_streaming", true}})));
  capture(state, assistant("e3", text_event("X", {{"item_id", "x"}, {"_streaming", true}})));
  capture(state, assistant("e3", text_event("PQ", {{"_streaming", true}})));
  capture(state, assistant("e3", text_event("XY", {{"item_id", "x"}, {"phase", "commentary"}, {"_streaming", true}})));
  EXPECT_EQ(blocks_of(s, "e3"), (std::vector<Value>{Value{{"text", "PQ"}},
                                                     Value::parse(R"({"item_id":"x","phase":"commentary","text":"XY"})")}));
}

TEST(AssistantOutputCapture, WhatIsCapturedAndWhatIsNot) {
  auto state = std::make_shared<TerminalDeliveryState>();
  auto& s = *state;
  Value mixed{{"message", {{"content", Value::parse(R"([{"type":"text","text":"A"},{"type":"tool_use"},{"type":"text","text":"B"}])")}}},
              {"parent_tool_use_id", nullptr},
              {"phase", "other"}};
  capture(state, assistant("e1", mixed));
  EXPECT_EQ(blocks_of(s, "e1"), (std::vector<Value>{Value{{"text", "A\n\nB"}}}));
  // A streamed block whose text is rewritten in place, longer and then shorter.
  auto two_parts = [](const std::string& a, const std::string& b) {
    return Value{{"message", {{"id", "m"}, {"content", Value::array({{{"type", "text"}, {"text", a}}, {{"type", "text"}, {"text", b}}})}}},
                 {"_streaming", true}};
  };
  capture(state, assistant("e2", two_parts("C", "D")));
  capture(state, assistant("e2", two_parts(std::string(300, 'c'), "D")));
  capture(state, assistant("e2", two_parts("C", "DE")));
  EXPECT_EQ(blocks_of(s, "e2"), (std::vector<Value>{Value{{"item_id", "m"}, {"text", "C\n\nDE"}}}));

  capture(state, assistant("e3", text_event("x", {{"parent_tool_use_id", "t1"}})));
  capture(state, assistant("e3", text_event("  \n")));
  capture(state, assistant("e3", Value{{"message", {{"content", Value::parse(R"([{"type":"text","text":" "},{"type":"text","text":""}])")}}}}));
  capture(state, assistant("e3", Value{{"message", {{"content", "plain"}}}}));
  capture(state, assistant("prewarm-1", text_event("x")));
  capture(state, Value{{"type", "stream.event"}, {"data", {{"execution_id", "e3"}, {"event", {{"type", "user"}}}}}});
  EXPECT_TRUE(blocks_of(s, "e3").empty());
  EXPECT_FALSE(s.assistant_output("prewarm-1"));

  s.suppress_assistant_capture("e1");
  EXPECT_FALSE(s.assistant_output("e1"));
  capture(state, assistant("e1", text_event("later")));
  EXPECT_FALSE(s.assistant_output("e1"));
}

TEST(AssistantOutputCapture, LimitsKeepFinalAnswersLongestAndCutOnCharacterBoundaries) {
  AssistantOutput out;
  record_event(out, text_event("final", {{"phase", "final_answer"}, {"item_id", "f"}}));
  for (int i = 0; i < 256; ++i) record_event(out, text_event("block " + std::to_string(i)));
  ASSERT_EQ(out.blocks.size(), 256u);
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(out.blocks.front().block["phase"], "final_answer");
  EXPECT_EQ(out.blocks[1].block["text"], "block 1");

  AssistantOutput big;
  std::string text(999'999, 'a');
  text += "\xC3\xA9";  // a two-byte character across the limit
  text += std::string(500'000, 'b');
  record_event(big, text_event(text));
  ASSERT_EQ(big.blocks.size(), 1u);
  EXPECT_TRUE(big.truncated);
  EXPECT_EQ(big.blocks[0].block["text"].get<std::string>().size(), 999'999u);
}

TEST(AssistantOutputCapture, ByteLimitFollowsReplacedAndDroppedBlocks) {
  const std::string big(400'000, 'a');
  AssistantOutput out;
  record_event(out, text_event(big, {{"item_id", "a"}}));
  record_event(out, text_event(big, {{"item_id", "b"}}));
  record_event(out, text_event(big, {{"item_id", "b"}, {"_streaming", true}}));  // replaced: no growth
  EXPECT_FALSE(out.truncated);
  record_event(out, text_event(big, {{"item_id", "c"}}));  // 1.2 MB: the oldest block goes
  EXPECT_TRUE(out.truncated);
  ASSERT_EQ(out.blocks.size(), 2u);
  EXPECT_EQ(out.blocks[0].item_id, "b");

  record_event(out, text_event("short", {{"item_id", "b"}}));
  record_event(out, text_event("final", {{"item_id", "c"}}));
  record_event(out, text_event("partial", {{"_streaming", true}}));
  record_event(out, text_event(big, {{"item_id", "d"}}));  // drops the streamed partial
  record_event(out, text_event(big, {{"item_id", "e"}}));  // 800 kB in all: nothing more goes
  ASSERT_EQ(out.blocks.size(), 4u);
  EXPECT_EQ(out.blocks[0].item_id, "b");
  EXPECT_EQ(out.text_bytes, 5u + 5u + 2 * big.size());

  AssistantOutput set_directly;
  set_directly.blocks = out.blocks;
  set_directly.blocks.push_back(out.blocks.back());
  enforce_limits(set_directly);  // counted afresh: 1.2 MB, so the oldest go until it fits
  ASSERT_EQ(set_directly.blocks.size(), 2u);
  EXPECT_EQ(set_directly.text_bytes, 2 * big.size());

  // The item ids follow the drops: a kept id is replaced in place (the latest of its blocks), a
  // dropped one comes back as a new block.
  record_event(set_directly, text_event("again", {{"item_id", "e"}}));
  ASSERT_EQ(set_directly.blocks.size(), 2u);
  EXPECT_EQ(set_directly.blocks[1].block["text"], "again");
  record_event(set_directly, text_event("back", {{"item_id", "d"}}));
  ASSERT_EQ(set_directly.blocks.size(), 3u);
  EXPECT_EQ(set_directly.blocks[2].block["text"], "back");
  EXPECT_EQ(set_directly.text_bytes, big.size() + 5u + 4u);
}

TEST(TerminalDelivery, TakeOverAddsOutputAndDeliveryIdAndDropsDuplicates) {
  auto state = std::make_shared<TerminalDeliveryState>();
  auto& s = *state;
  capture(state, assistant("e1", text_event("one", {{"item_id", "1"}})));
  capture(state, assistant("e1", text_event("two", {{"item_id", "2"}})));
  EXPECT_TRUE(s.track_frame(terminal("execution.completed", "e1")));
  EXPECT_TRUE(s.track_frame(terminal("execution.failed", "e1")));
  EXPECT_FALSE(s.track_frame(terminal("execution.completed", "")));
  EXPECT_FALSE(s.track_frame(terminal("execution.completed", 5)));
  EXPECT_FALSE(s.track_frame(Value{{"type", "execution.status"}, {"data", {{"execution_id", "e1"}}}}));
  EXPECT_EQ(s.pending_count(), 1u);

  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  EXPECT_TRUE(s.take_due_frames(t0, true).empty()) << "mode unknown writes nothing";
  s.set_receipt_mode(ReceiptMode::Receipts);
  auto due = s.take_due_frames(t0, false);
  ASSERT_EQ(due.size(), 1u);
  const auto& d = due[0]["data"];
  EXPECT_EQ(due[0]["type"], "execution.completed");
  EXPECT_EQ(d["assistant_output"], Value::parse(R"([{"item_id":"1","text":"one"},{"item_id":"2","text":"two"}])"));
  EXPECT_FALSE(d.contains("assistant_output_truncated"));
  EXPECT_EQ(d["terminal_delivery_id"].get<std::string>()[14], '4');
  EXPECT_TRUE(s.take_due_frames(t0 + 4999ms, false).empty());
  EXPECT_EQ(s.take_due_frames(t0 + 5s, false).size(), 1u);
  EXPECT_EQ(s.take_due_frames(t0 + 5s, true).size(), 1u);
  s.note_written(due[0]);  // mode receipts: stays pending
  EXPECT_EQ(s.pending_count(), 1u);
  EXPECT_TRUE(s.acknowledge(d));
  EXPECT_FALSE(s.acknowledge(d));
  EXPECT_FALSE(s.track_frame(terminal("execution.completed", "")));
  EXPECT_TRUE(s.track_frame(terminal("execution.completed", "e1")));
  EXPECT_EQ(s.pending_count(), 0u) << "acknowledged executions stay remembered";
}

TEST(TerminalDelivery, DeferredCapturesLandInQueueOrderOrInTheTerminalFrame) {
  auto s = std::make_shared<TerminalDeliveryState>();
  const Value one = assistant("e1", text_event("one", {{"item_id", "1"}}));
  const Value two = assistant("e1", text_event("two", {{"item_id", "2"}}));
  const Value other = assistant("e2", text_event("other"));
  auto c1 = TerminalDeliveryState::defer_assistant_capture(s, one);
  auto c2 = TerminalDeliveryState::defer_assistant_capture(s, other);
  auto c3 = TerminalDeliveryState::defer_assistant_capture(s, two);
  EXPECT_TRUE(blocks_of(*s, "e1").empty()) << "nothing is captured before its write ends";

  // The later frame of e1 finishes first: the earlier one is captured before it, e2's stays queued.
  c3.finish();
  EXPECT_EQ(blocks_of(*s, "e1"), (std::vector<Value>{text_event_block("one", "1"), text_event_block("two", "2")}));
  c1.finish();
  EXPECT_EQ(blocks_of(*s, "e1").size(), 2u) << "captured once";
  EXPECT_FALSE(s->assistant_output("e2"));

  // e2's terminal frame takes the queued frame in; finishing it later adds nothing anywhere.
  s->set_receipt_mode(ReceiptMode::Receipts);
  EXPECT_TRUE(s->track_frame(terminal("execution.completed", "e2")));
  c2.finish();
  EXPECT_FALSE(s->assistant_output("e2"));
  auto due = s->take_due_frames({}, true);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["data"]["assistant_output"], Value::parse(R"([{"text":"other"}])"));

  // Other frames give an empty capture; a capture left unfinished is made when it is dropped; an
  // execution whose capture stopped meanwhile gets nothing.
  auto none = TerminalDeliveryState::defer_assistant_capture(s, terminal("execution.completed", "e3"));
  auto warm = TerminalDeliveryState::defer_assistant_capture(s, assistant("prewarm-1", text_event("w")));
  const Value three = assistant("e3", text_event("three"));
  { auto dropped = TerminalDeliveryState::defer_assistant_capture(s, three); }
  EXPECT_EQ(blocks_of(*s, "e3"), (std::vector<Value>{Value{{"text", "three"}}}));
  const Value four = assistant("e4", text_event("four"));
  auto stopped = TerminalDeliveryState::defer_assistant_capture(s, four);
  s->suppress_assistant_capture("e4");
  stopped.finish();
  EXPECT_FALSE(s->assistant_output("e4"));
  EXPECT_FALSE(s->assistant_output("prewarm-1"));
}

// Writers stream frames of their own executions, queueing each frame's capture and finishing it
// later, while another thread sends each execution's terminal frame at a random moment. A terminal
// frame must carry, in order and without gaps, at least every frame queued before it was tracked.
TEST(TerminalDelivery, TerminalFrameCarriesEveryCaptureQueuedBeforeIt) {
  constexpr int kExecutions = 4;
  constexpr int kFrames = 150;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto s = std::make_shared<TerminalDeliveryState>();
    s->set_receipt_mode(ReceiptMode::Receipts);
    std::atomic<int> queued[kExecutions] = {};
    std::vector<std::thread> writers;
    for (int e = 0; e < kExecutions; ++e) {
      writers.emplace_back([&, e] {
        const std::string id = "e" + std::to_string(e);
        std::vector<Value> frames;
        frames.reserve(kFrames);
        for (int i = 0; i < kFrames; ++i)
          frames.push_back(assistant(id, text_event("t" + std::to_string(i), {{"item_id", std::to_string(i)}})));
        std::optional<TerminalDeliveryState::DeferredCapture> held;  // the previous frame's, still writing
        for (int i = 0; i < kFrames; ++i) {
          auto c = TerminalDeliveryState::defer_assistant_capture(s, frames[i]);
          queued[e].store(i + 1, std::memory_order_release);
          if (held) held->finish();
          held = std::move(c);
        }
      });
    }
    std::vector<int> seen(kExecutions);
    std::thread closer([&] {
      for (int e = 0; e < kExecutions; ++e) {
        while (queued[e].load(std::memory_order_acquire) < (round * 13 + e * 37) % kFrames) std::this_thread::yield();
        seen[e] = queued[e].load(std::memory_order_acquire);
        s->track_frame(terminal("execution.completed", "e" + std::to_string(e)));
      }
    });
    for (auto& w : writers) w.join();
    closer.join();
    auto due = s->take_due_frames({}, true);
    ASSERT_EQ(due.size(), static_cast<std::size_t>(kExecutions));
    for (const auto& f : due) {
      const int e = std::stoi(f["data"]["execution_id"].get<std::string>().substr(1));
      const auto& out = f["data"].value("assistant_output", Value::array());
      ASSERT_GE(static_cast<int>(out.size()), seen[e]) << "execution " << e;
      for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i]["text"], "t" + std::to_string(i));
      EXPECT_FALSE(s->assistant_output(f["data"]["execution_id"].get<std::string>())) << "nothing captured after it";
    }
  }
}

TEST(TerminalDelivery, RemembersTheLast2048AcknowledgedExecutions) {
  TerminalDeliveryState s;
  s.set_receipt_mode(ReceiptMode::None);
  for (int i = 0; i < 2049; ++i) {
    s.track_frame(terminal("execution.completed", "e" + std::to_string(i)));
    for (auto& f : s.take_due_frames({}, false)) s.note_written(f);
  }
  EXPECT_EQ(s.pending_count(), 0u);
  EXPECT_TRUE(s.track_frame(terminal("execution.completed", "e0")));
  EXPECT_EQ(s.pending_count(), 1u) << "e0 was forgotten and is taken over again";
  EXPECT_TRUE(s.track_frame(terminal("execution.completed", "e1")));
  EXPECT_EQ(s.pending_count(), 1u);
}

TEST(SteeredFollowUps, DerivedFramesFollowTheParentWhenReady) {
  SteeringLifecycle t;
  ASSERT_TRUE(t.register_steered_follow_up("p1", "f1"));
  EXPECT_FALSE(t.register_steered_follow_up("p1", "p1"));
  EXPECT_FALSE(t.register_steered_follow_up("p1", "f1"));
  EXPECT_FALSE(t.mark_steered_follow_up_ready("f1"));
  auto ready = t.on_terminal_frame(terminal("execution.completed", "p1"));
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0], Value::parse(R"({"type":"execution.completed","data":{"execution_id":"f1","usage":{},"cost_usd":0.0}})"));
  EXPECT_EQ(t.outbox_frames(), ready);
  EXPECT_TRUE(t.on_terminal_frame(terminal("execution.completed", "p1")).empty());
  EXPECT_FALSE(t.register_steered_follow_up("p1", "f9")) << "a finished parent takes no links";
  t.remove_from_outbox(ready[0]);
  EXPECT_TRUE(t.outbox_frames().empty());

  // Parent fails before the follow-up is ready: parked until marked.
  ASSERT_TRUE(t.register_steered_follow_up("p2", "f2"));
  EXPECT_TRUE(t.on_terminal_frame(Value{{"type", "execution.failed"}, {"data", {{"execution_id", "p2"}, {"error", "x"}}}}).empty());
  auto parked = t.mark_steered_follow_up_ready("f2");
  ASSERT_TRUE(parked);
  EXPECT_EQ(*parked, Value::parse(R"({"type":"execution.failed","data":{"execution_id":"f2","error":"x"}})"));
  EXPECT_EQ(t.outbox_frames().size(), 1u);

  // A follow-up that ends by itself loses its link.
  ASSERT_TRUE(t.register_steered_follow_up("p3", "f3"));
  t.mark_steered_follow_up_ready("f3");
  t.on_terminal_frame(terminal("execution.failed", "f3"));
  EXPECT_FALSE(t.has_link("f3"));
  EXPECT_TRUE(t.on_terminal_frame(terminal("execution.completed", "p3")).empty());
}

TEST(OutboundSender, WithoutConnectionTerminalFramesStayAndCursorIsReleased) {
  base::async::TestLoop loop;
  auto sender = sender::make_ws_sender(&loop.clock());
  std::vector<std::string> released;
  sender::set_cursor_control_release([&](const std::string& id) { released.push_back(id); });
  ASSERT_TRUE(sender.steering->register_steered_follow_up("p1", "f1"));
  sender.steering->mark_steered_follow_up_ready("f1");
  auto r = loop.run(sender::send_frame(sender, terminal("execution.completed", "p1")));
  EXPECT_EQ(r.error().text(), "WebSocket is disconnected");
  EXPECT_EQ(sender.terminal->pending_count(), 2u);
  EXPECT_EQ(released, (std::vector<std::string>{"f1", "p1"}));
  sender::set_cursor_control_release({});
  EXPECT_EQ((sender::WsSendError{sender::WsSendError::Kind::WriteFailed, "reset"}).text(), "WebSocket write failed: reset");
  EXPECT_EQ((sender::WsSendError{sender::WsSendError::Kind::TimedOut, {}}).text(), "WebSocket write timed out");
}

}  // namespace
}  // namespace app_lib::companion_core::ws_client::terminal_delivery
