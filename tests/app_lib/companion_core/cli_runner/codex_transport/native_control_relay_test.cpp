// Controls of a Codex native child against the app server double: direct input, the fallback to
// the parent agent when the app server refuses direct input, the guard against a second control
// awaiting its receipt, the provider receipts that settle a relayed control, follow-ups with
// attachments, and the time limit on finding a child the runtime does not know yet.
#include <gtest/gtest.h>

#include <future>

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include <filesystem>
#include <fstream>

#include "app_lib/companion_core/cli_runner/codex_transport/control_delivery.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/native_control_relay.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/native_transcript.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/services.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/session.hpp"
#include "peers/codex_app_server.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
namespace cr = app_lib::companion_core::cli_runner;
namespace ct = app_lib::companion_core::cli_runner::codex_transport;
namespace nc = app_lib::companion_core::cli_runner::codex_transport::native_children;
namespace relay = app_lib::companion_core::cli_runner::codex_transport::native_control_relay;
namespace delivery = app_lib::companion_core::cli_runner::codex_transport::control_delivery;
using peers::CodexAppServer;

class ControlRelayTest : public ::testing::Test {
 protected:
  base::async::Runtime runtime{base::async::Runtime::Options{3, 1}};
  base::async::ManualClock clock;
  CodexAppServer server;
  cr::SessionEvents events = base::async::make_unbounded_channel<json>(runtime.executor());
  std::shared_ptr<ct::CodexTransport> transport;
  std::shared_ptr<ct::CodexShared> shared;
  json parent_turns = json::array();
  std::optional<std::string> parent_path;  // the transcript "thread/read" names

  void SetUp() override {
    server.add_child_thread("c1", "thread-1");
    server.on("thread/read", [this](const json& r) {
      json thread = {{"id", "thread-1"}, {"turns", parent_turns}};
      if (parent_path) thread["path"] = *parent_path;
      return CodexAppServer::Answer::result(r["id"], {{"thread", thread}});
    });
    // Direct input to children is refused the way the app server refuses it for v2 sub-agents.
    server.on("turn/start", [this](const json& r) {
      if (r["params"]["threadId"] != "thread-1")
        return CodexAppServer::Answer::error(r["id"], -32600, std::string(relay::kDirectInputRefused));
      return CodexAppServer::Answer::result(r["id"], {{"turn", {{"id", "pt1"}}}});
    });
    ct::ThreadStartInputs in;
    in.url = server.url();
    in.events = events;
    in.clock = &clock;
    auto started = runtime.block_on(ct::start_codex_thread(std::move(in)));
    ASSERT_TRUE(started) << started.error();
    transport = *started;
    shared = transport->shared();
    server.send({{"method", "thread/started"}, {"params", {{"thread", {{"id", "c1"}, {"parentThreadId", "thread-1"}}}}}});
    peers::wait_until([&] { return nc::is_known_child(*shared->native_children, "c1"); }, "the child thread c1 to be known");
    wait_quiet();
  }
  ~ControlRelayTest() override {
    shared.reset();
    transport.reset();
    runtime.shutdown();
  }
  // Waits until discovery and the child's subscription are done.
  void wait_quiet() {
    peers::wait_until([&] {
      std::lock_guard lock(shared->native_children->flags_mutex);
      std::lock_guard pending(shared->native_children->pending_mutex);
      return !shared->native_children->discovery_running && shared->native_children->pending_requests.empty();
    }, "the discovery and the child's subscription to end");
  }

  relay::ControlOutcome control(std::optional<std::string> followup, std::optional<std::string> request_id) {
    return runtime.block_on(relay::refuse_direct_child_input(shared->native_children, shared->writer,
                                                             shared->next_request_id, "c1", std::move(followup),
                                                             std::move(request_id)));
  }
  json next_receipt() {
    for (;;) {
      auto rx = [](cr::SessionEvents ev) -> asio::awaitable<std::optional<json>> {
        auto receiving = base::async::receive(*ev);
        co_return co_await std::move(receiving);
      };
      auto out = runtime.block_on(base::async::with_timeout(base::async::real_clock(), peers::kWaitTimeout, rx(events)));
      if (!out || !*out) throw peers::WaitTimeout("no receipt");
      if ((**out).value("event", "") == "control_result") return **out;
    }
  }
  // The next receipt while the clock moves on in scan intervals (the transcript watch runs on it).
  // The clock moves only while the watch sleeps out its interval: on a loaded machine a scan can
  // take longer than a fixed pause, and moving the clock past it would age the pending control out
  // before the watch has read the transcript.
  std::optional<json> receipt_while_scanning() {
    for (int i = 0; i < 200; ++i) {
      peers::wait_until([&] { return clock.next_deadline() == clock.now() + ct::kTranscriptScanInterval; },
                        "the transcript watch to sleep out its interval");
      clock.advance(ct::kTranscriptScanInterval);
      auto rx = [](cr::SessionEvents ev) -> asio::awaitable<std::optional<json>> {
        auto receiving = base::async::receive(*ev);
        co_return co_await std::move(receiving);
      };
      auto out = runtime.block_on(base::async::with_timeout(base::async::real_clock(), 20ms, rx(events)));
      if (out && *out && (**out).value("event", "") == "control_result") return **out;
    }
    return std::nullopt;
  }
  // Tells the transport where the Codex home is, as the execution start does.
  void set_codex_home(const std::string& home) {
    cr::TransportServices services;
    ct::fill_transport_services(services, ct::TransportOptions{});
    services.set_transcript_path(*transport, home);
  }
  void note(const char* method, json params) { server.send({{"method", method}, {"params", std::move(params)}}); }
  json raw(json item, const char* turn = "pt1") { return {{"threadId", "thread-1"}, {"turnId", turn}, {"item", std::move(item)}}; }
};

TEST_F(ControlRelayTest, ARefusedChildIsReachedThroughItsParentWhoseToolCallSettlesTheControl) {
  auto queued = control("check the logs", "r1");
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(*queued, json::parse(R"({"native_id":"c1","status":"queued"})"));
  json parent_turn = server.wait_for_request("turn/start");  // the child's refused turn
  EXPECT_EQ(parent_turn["params"]["threadId"], "c1");
  parent_turn = server.wait_for_request("turn/start");
  const std::string message = "Korvel native control r1\ncheck the logs";
  EXPECT_EQ(parent_turn["params"]["input"][0]["text"],
            "Explicit user control request Korvel native control r1. Invoke the existing native followup_task tool "
            "exactly once with {\"message\":\"Korvel native control r1\\ncheck the logs\",\"target\":\"c1\"}. This "
            "controls an existing native agent. Do not spawn another agent or perform its task yourself. Report any "
            "provider rejection.");
  EXPECT_FALSE(parent_turn["params"].contains("expectedTurnId"));

  // A second control for the child while the first awaits its receipt is refused.
  EXPECT_EQ(control(std::nullopt, "r2").error(), relay::kAwaitingReceipt);

  // The parent's tool call in the acknowledged turn, then its empty output: accepted.
  json call = {{"type", "function_call"}, {"namespace", "collaboration"}, {"name", "followup_task"}, {"call_id", "k1"},
               {"arguments", json{{"target", "c1"}, {"message", message}}.dump()}};
  note("rawResponseItem/completed", raw(call, "other-turn"));
  note("rawResponseItem/completed", raw({{"type", "function_call_output"}, {"call_id", "k1"}, {"output", "ok"}}));
  note("rawResponseItem/completed", raw(call));
  note("rawResponseItem/completed", raw({{"type", "function_call_output"}, {"call_id", "k1"}, {"output", ""}}));
  json receipt = next_receipt();
  EXPECT_EQ(receipt["request_id"], "r1");
  EXPECT_EQ(receipt["status"], "accepted");
  EXPECT_EQ(receipt["evidence"], "native_tool");
  EXPECT_EQ(receipt["native_call_id"], "k1");
  EXPECT_EQ(receipt["parent_native_id"], "thread-1");
  EXPECT_EQ(receipt["error"], "");

  // The child's own user message then names the run the follow-up arrived in.
  const json content = json::array({json{{"type", "text"}, {"text", "Korvel native control r1"}},
                                    json{{"type", "text"}, {"text", "check the logs"}}});
  note("item/completed", json{{"threadId", "c1"}, {"turnId", "ct9"}, {"item", {{"type", "userMessage"}, {"content", content}}}});
  json arrived = next_receipt();
  EXPECT_EQ(arrived["request_id"], "r1");
  EXPECT_EQ(arrived["native_run_id"], "ct9");
  EXPECT_FALSE(arrived.contains("evidence"));

  // The child is now known to refuse direct input: the next control goes to the parent at once.
  const auto turns_before = server.received().size();
  parent_turns = json::array({{{"id", "a"}, {"status", "completed"}}, {{"id", "b"}, {"status", "inProgress"}},
                              {{"id", "c"}, {"status", "completed"}}});
  server.on("turn/steer", [](const json& r) { return CodexAppServer::Answer::result(r["id"], {{"turnId", "b"}}); });
  auto interrupt = control(std::nullopt, "r3");
  ASSERT_TRUE(interrupt) << interrupt.error();
  auto after = server.received();
  ASSERT_EQ(after.size(), turns_before + 2);
  EXPECT_EQ(after[turns_before]["method"], "thread/read");
  EXPECT_EQ(after[turns_before + 1]["method"], "turn/steer");
  EXPECT_EQ(after[turns_before + 1]["params"]["expectedTurnId"], "b");
  EXPECT_NE(after[turns_before + 1]["params"]["input"][0]["text"].get<std::string>().find(
                "interrupt_agent tool exactly once with {\"target\":\"c1\"}."),
            std::string::npos);

  // Its collaboration item, seen starting and then interrupted, fails it.
  json item = {{"type", "collabAgentToolCall"}, {"tool", "interruptAgent"}, {"senderThreadId", "thread-1"},
               {"receiverThreadIds", {"c1"}}, {"id", "tool-1"}};
  note("item/completed", {{"threadId", "thread-1"}, {"item", item}});  // never seen starting: ignored
  note("item/started", {{"threadId", "thread-1"}, {"item", item}});
  item["status"] = "interrupted";
  note("item/completed", {{"threadId", "thread-1"}, {"item", item}});
  json failed = next_receipt();
  EXPECT_EQ(failed["request_id"], "r3");
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "Native control was rejected");
}

TEST_F(ControlRelayTest, TheGuardAgesOutAndTheFallbackIdUsesTheCounter) {
  shared->next_request_id->store(41);
  auto first = runtime.block_on(relay::relay_control(shared->native_children, shared->writer, shared->next_request_id,
                                                     "c1", std::nullopt, std::nullopt));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(server.wait_for_request("thread/read")["id"], 43);
  json turn = server.wait_for_request("turn/start");
  EXPECT_EQ(turn["id"], 44);
  EXPECT_NE(turn["params"]["input"][0]["text"].get<std::string>().find("Korvel native control native-control-41."),
            std::string::npos);

  clock.advance(10s);
  EXPECT_EQ(control("again", "r2").error(), relay::kAwaitingReceipt);
  clock.advance(110s);
  EXPECT_TRUE(control("again", "r2"));
  EXPECT_EQ(runtime.block_on(relay::relay_control(shared->native_children, shared->writer, shared->next_request_id,
                                                  "stranger", std::nullopt, "r9"))
                .error(),
            "Unknown native child");

  // A parent that is no longer the runtime's thread refuses the control and keeps nothing.
  server.on("thread/read", [](const json& r) {
    return CodexAppServer::Answer::result(r["id"], {{"thread", {{"id", "someone-else"}}}});
  });
  clock.advance(300s);
  EXPECT_EQ(control(std::nullopt, "r4").error(), "Native parent identity changed");
  std::lock_guard lock(shared->native_children->relay_mutex);
  EXPECT_FALSE(shared->native_children->relay_state.pending_controls.contains("r4"));
}

TEST_F(ControlRelayTest, DirectInputIsAcceptedAndOtherRefusalsAreReturned) {
  server.on("turn/start", [](const json& r) { return CodexAppServer::Answer::result(r["id"], {{"turn", {{"id", "ct1"}}}}); });
  auto accepted = control("go on", "r1");
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(*accepted, json::parse(R"({"changed":true,"native_id":"c1","status":"accepted"})"));
  EXPECT_EQ(next_receipt()["native_run_id"], "ct1");
  server.on("turn/start", [](const json& r) { return CodexAppServer::Answer::error(r["id"], -32600, "something else"); });
  EXPECT_EQ(control("go on", "r2").error(), "Native child request rejected (Some(-32600)): something else");
  std::lock_guard lock(shared->native_children->relay_mutex);
  EXPECT_FALSE(shared->native_children->relay_state.relay_only_children.contains("c1"));
}

void append(const std::filesystem::path& path, const json& record) {
  std::ofstream(path, std::ios::binary | std::ios::app) << record.dump() << "\n";
}
json session_meta(const std::string& thread) { return {{"type", "session_meta"}, {"payload", {{"id", thread}}}}; }

TEST_F(ControlRelayTest, TheParentsTranscriptInsideTheCodexHomeSettlesARelayedControl) {
  peers::TempDir dir;
  const auto home = dir / "codex-home";
  std::filesystem::create_directories(home / "sessions");
  const auto file = home / "sessions" / "rollout.jsonl";
  const json call = {{"type", "function_call"}, {"namespace", "collaboration"}, {"name", "followup_task"},
                     {"call_id", "k7"}, {"internal_chat_message_metadata_passthrough", {{"turn_id", "pt1"}}},
                     {"arguments", json{{"target", "c1"}, {"message", "Korvel native control r1\ngo"}}.dump()}};
  append(file, session_meta("thread-1"));
  append(file, {{"type", "response_item"}, {"payload", call}});  // before the open: never a receipt
  parent_path = file.string();
  set_codex_home(home.string());

  auto queued = control("go", "r1");
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ((*queued)["status"], "queued");
  // Only the transcript reports the parent's tool call and its output (no notifications).
  append(file, {{"type", "turn_context"}, {"payload", {{"turn_id", "pt1"}}}});
  append(file, {{"type", "response_item"}, {"payload", call}});
  append(file, {{"type", "response_item"}, {"payload", {{"type", "function_call_output"}, {"call_id", "k7"}, {"output", ""}}}});
  auto receipt = receipt_while_scanning();
  ASSERT_TRUE(receipt);
  EXPECT_EQ((*receipt)["request_id"], "r1");
  EXPECT_EQ((*receipt)["status"], "accepted");
  EXPECT_EQ((*receipt)["evidence"], "native_tool");
  EXPECT_EQ((*receipt)["native_call_id"], "k7");

  // Nothing waits any more: the watch ends by itself, the transcript stays open for the next one.
  auto& transcript = *shared->native_children->transcript;
  peers::wait_until([&] {
    if (!transcript.watch_running.load()) return true;
    clock.advance(250ms);
    return false;
  }, "the transcript watch to end", peers::kWaitTimeout, 5ms);
  EXPECT_FALSE(transcript.watch_running.load());
  std::lock_guard slot(transcript.slot_mutex);
  EXPECT_TRUE(transcript.slot.has_value());
}

TEST_F(ControlRelayTest, AStoppedTransportEndsTheTranscriptWatch) {
  peers::TempDir dir;
  const auto file = dir / "rollout.jsonl";
  append(file, session_meta("thread-1"));
  parent_path = file.string();  // no Codex home configured: any absolute path will do
  ASSERT_TRUE(control("go", "r1"));
  auto transcript = shared->native_children->transcript;
  EXPECT_TRUE(transcript->watch_running.load());  // the control still waits for its receipt
  transport->stop();
  peers::wait_until([&] {
    if (!transcript->watch_running.load()) return true;
    clock.advance(250ms);
    return false;
  }, "the transcript watch to end", peers::kWaitTimeout, 5ms);
  EXPECT_FALSE(transcript->watch_running.load());
  ct::ensure_transcript_watch(transcript);
  EXPECT_FALSE(transcript->watch_running.load());
}

TEST_F(ControlRelayTest, ATranscriptOutsideTheCodexHomeIsNeverOpened) {
  peers::TempDir dir;
  std::filesystem::create_directories(dir / "home");
  const auto file = dir / "elsewhere.jsonl";
  append(file, session_meta("thread-1"));
  parent_path = file.string();
  set_codex_home((dir / "home").string());
  ASSERT_TRUE(control("go", "r1"));
  auto& transcript = *shared->native_children->transcript;
  std::lock_guard slot(transcript.slot_mutex);
  EXPECT_FALSE(transcript.slot.has_value());
  EXPECT_FALSE(transcript.watch_running.load());
}

// Attachments become the child's input; a child that only its parent can reach takes text only.
TEST_F(ControlRelayTest, AttachmentsReachTheChildAsInputAndNeverVanish) {
  const json request = {{"request_id", "r1"}, {"child_parent_native_id", "thread-1"}};
  const std::vector<json> images = {json{{"url", "https://files.example/a.png"}}};
  auto deliver = [&](std::vector<json> attached, delivery::PrepareAttachments prepare) {
    return runtime.block_on(delivery::deliver(transport, request, "c1", "instruct", "see this", std::move(attached),
                                              std::move(prepare)));
  };
  auto content = [](json value) {
    return [value](std::string, std::vector<json>) -> asio::awaitable<delivery::Outcome> { co_return value; };
  };
  const json text_and_image = json::array({json{{"type", "text"}, {"text", "see this"}},
                                           json{{"type", "image"}, {"source", {{"type", "url"}, {"url", "u"}}}}});

  EXPECT_EQ(deliver(images, {}).error(), delivery::kNoAttachmentBuilder);
  EXPECT_EQ(deliver(images, [](std::string, std::vector<json>) -> asio::awaitable<delivery::Outcome> {
              co_return std::unexpected(std::string("image too large"));
            }).error(),
            "image too large");

  // The child refuses direct input: it is reached through its parent, which cannot pass images.
  EXPECT_EQ(deliver(images, content(text_and_image)).error(), relay::kImageFollowUpRelay);
  json direct = server.wait_for_request("turn/start");
  EXPECT_EQ(direct["params"]["threadId"], "c1");
  EXPECT_EQ(direct["params"]["input"], json(ct::build_turn_input(text_and_image)));
  {
    std::lock_guard lock(shared->native_children->relay_mutex);
    EXPECT_TRUE(shared->native_children->relay_state.relay_only_children.contains("c1"));
  }

  // Text alone goes through the parent.
  server.on("thread/read", [](const json& r) {
    return CodexAppServer::Answer::result(
        r["id"], {{"thread", {{"id", "thread-1"}, {"path", "/home/u/.codex/sessions/t.jsonl"},
                              {"turns", {{{"id", "b"}, {"status", "inProgress"}}}}}}});
  });
  server.on("turn/steer", [](const json& r) { return CodexAppServer::Answer::result(r["id"], {{"turnId", "b"}}); });
  auto queued = deliver(images, content(json("see this, described")));
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(*queued, json::parse(R"({"native_id":"c1","status":"queued"})"));
  EXPECT_NE(server.wait_for_request("turn/steer")["params"]["input"][0]["text"].get<std::string>().find(
                "Korvel native control r1\\nsee this, described"),
            std::string::npos);
}

TEST_F(ControlRelayTest, FindingAnUnknownChildHasATimeLimit) {
  server.on("thread/list", [](const json&) { return CodexAppServer::Answer::silence(); });
  try {
    for (;;) server.wait_for_request("thread/list", 0ms);  // the listings of the runtime's start
  } catch (const peers::WaitTimeout&) {
  }
  std::promise<delivery::Outcome> promise;
  auto outcome = promise.get_future();
  base::async::spawn(runtime.executor(),
                     [](std::shared_ptr<ct::CodexTransport> t, std::promise<delivery::Outcome> p) -> asio::awaitable<void> {
                       auto delivering = delivery::deliver(t, json{{"child_parent_native_id", "thread-1"}}, "c9",
                                                           "instruct", "hello", {});
                       p.set_value(co_await std::move(delivering));
                     }(transport, std::move(promise)),
                     "test");
  // Each page is answered in time, but the whole search is not.
  json first = server.wait_for_request("thread/list");
  clock.advance(20s);
  server.send({{"id", first["id"]}, {"jsonrpc", "2.0"}, {"result", {{"data", json::array()}, {"nextCursor", "p2"}}}});
  json second = server.wait_for_request("thread/list");
  EXPECT_EQ(second["params"]["cursor"], "p2");
  EXPECT_NE(outcome.wait_for(50ms), std::future_status::ready);
  clock.advance(10s);
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  auto got = outcome.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), delivery::kChildCheckTimedOut);
}

}  // namespace
