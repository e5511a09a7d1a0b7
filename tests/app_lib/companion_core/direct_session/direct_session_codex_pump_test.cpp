// The Codex event pump of an attached thread against the app-server double: approval requests
// reach the service and are answered by the user's decision or, unanswered, declined after ten
// minutes; turns stream as events and end the session; a turn whose app server goes away is
// failed instead of left open.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/awaitable.hpp>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/net/websocket.hpp"
#include "app_lib/companion_core/direct_session_opencode_guard.hpp"
#include "app_lib/companion_core/direct_session_pump.hpp"
#include "app_lib/companion_core/direct_session_transport.hpp"
#include "app_lib/companion_core/direct_session_turns.hpp"
#include "peers/codex_app_server.hpp"
#include "peers/log_capture.hpp"
#include "peers/test_server.hpp"
#include "peers/wait.hpp"
#include "base/async/channel.hpp"

namespace direct_session_codex_pump_test {

using namespace std::chrono_literals;
using nlohmann::json;
namespace cc = app_lib::companion_core;
namespace dst = cc::direct_session_transport;

class CodexPump : public ::testing::Test {
 protected:
  CodexPump() {
    // The link's writes keep real time: moving the sessions' clock never ends one.
    ctx.sender = cc::ws_client::sender::make_ws_sender();
    ctx.clock = &clock;
    auto& rt = base::async::default_runtime();
    // The service side: the sender writes into a socket the loopback server accepted.
    auto socket = rt.block_on(base::net::WebSocket::connect(service.ws_url("/ws")));
    EXPECT_TRUE(socket.has_value());
    ctx.sender.sink->socket = std::make_shared<base::net::WebSocket>(std::move(*socket));
    link = service.wait_for_connection();
  }

  ~CodexPump() override {
    base::async::default_runtime().block_on(dst::end_codex_session(thread));
  }

  // Attaches `thread` with a pump on a fresh connection to the double; `watched` makes it a
  // watch-only entry not read yet.
  void attach(bool watched = false, bool running_in_app = false) {
    auto& rt = base::async::default_runtime();
    auto socket = rt.block_on(base::net::WebSocket::connect(codex.url()));
    ASSERT_TRUE(socket.has_value());
    auto shared = std::make_shared<base::net::WebSocket>(std::move(*socket));
    writer = dst::CodexWriter{cc::cli_runner::codex_transport::WriterQueue(
                                  base::async::make_unbounded_channel<json>(rt.executor())),
                              std::make_shared<dst::PendingReplies>()};
    rt.block_on([](std::string id, dst::CodexWriter w, bool watched, bool in_app) -> boost::asio::awaitable<void> {
      auto& registry = dst::codex_threads();
      auto locking = registry.mutex.lock();
      auto guard = co_await std::move(locking);
      dst::CodexThreadEntry entry;
      entry.writer = std::move(w);
      entry.cwd = "/repo";
      entry.turns_primed = !watched;
      entry.watch_only = watched;
      entry.running_in_app = in_app;
      registry.entries.insert_or_assign(id, std::move(entry));
    }(thread, writer, watched, running_in_app));
    cc::direct_session_pump::start_pump(rt.executor(), shared, thread, ctx, writer);
  }

  bool attached() {
    return base::async::default_runtime().block_on([](std::string id) -> boost::asio::awaitable<bool> {
      auto& registry = dst::codex_threads();
      auto locking = registry.mutex.lock();
      auto guard = co_await std::move(locking);
      co_return registry.entries.contains(id);
    }(thread));
  }

  json next_data() { return link->wait_for_json()["data"]; }

  json notification(std::string method, json params) {
    params["threadId"] = thread;
    return json{{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
  }

  base::async::ManualClock clock;
  dst::DirectSessionContext ctx;
  peers::TestServer service;
  std::shared_ptr<peers::WsConnection> link;
  peers::CodexAppServer codex;
  dst::CodexWriter writer;
  std::string thread = "th-1";
  peers::LogCapture logs;
};

TEST_F(CodexPump, ApprovalsAreForwardedAndDecidedOnce) {
  attach();
  codex.send({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "item/commandExecution/requestApproval"},
              {"params", {{"threadId", thread}, {"command", json::array({"ls"})}, {"input", {{"a", 1}}}}}});
  json frame = link->wait_for_json();
  EXPECT_EQ(frame, (json{{"type", "direct_session.approval_request"},
                         {"data", {{"provider", "codex"}, {"thread_id", thread}, {"request_id", "appr-7"},
                                   {"tool", "tool"}, {"summary", "{\"a\":1}"}}}}));
  base::async::default_runtime().block_on(cc::direct_session_turns::handle_approval_decision(
      json{{"approval_request_id", "appr-7"}, {"decision", "allow"}}));
  EXPECT_EQ(codex.wait_for_reply(7), (json{{"id", 7}, {"jsonrpc", "2.0"}, {"result", {{"approved", true}}}}));
  base::async::default_runtime().block_on(cc::direct_session_turns::handle_approval_decision(
      json{{"approval_request_id", "appr-7"}, {"decision", "allow"}}));
  EXPECT_EQ(logs.count("approval decision for unknown request appr-7"), 1);
}

TEST_F(CodexPump, AnApprovalUndecidedForTenMinutesIsDeclined) {
  attach();
  codex.send({{"jsonrpc", "2.0"}, {"id", 8}, {"method", "execCommandApproval"}, {"params", {{"threadId", thread}}}});
  EXPECT_EQ(link->wait_for_json()["data"]["request_id"], "appr-8");
  // The expiry's sleep begins once the frame has been handed on.
  const auto asked = clock.now();
  const auto until = std::chrono::steady_clock::now() + peers::kWaitTimeout;
  while (clock.sleepers() != 1 || clock.next_deadline() != asked + 600s) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the expiry never began";
    std::this_thread::sleep_for(1ms);
  }
  clock.advance(599s);
  clock.advance(1s);
  EXPECT_EQ(codex.wait_for_reply(8), (json{{"id", 8}, {"jsonrpc", "2.0"}, {"result", {{"approved", false}}}}));
  // The service is not told; a late decision finds nothing.
  base::async::default_runtime().block_on(cc::direct_session_turns::handle_approval_decision(
      json{{"approval_request_id", "appr-8"}, {"decision", "allow"}}));
  EXPECT_EQ(logs.count("approval decision for unknown request appr-8"), 1);
}

TEST_F(CodexPump, ATurnStreamsAndItsEndLetsTheThreadGo) {
  attach();
  codex.send(notification("turn/started", {{"turn", {{"id", "turn-a"}}}}));
  codex.send(notification("item/agentMessage/delta", {{"delta", "Hel"}}));
  codex.send(json{{"jsonrpc", "2.0"}, {"method", "item/agentMessage/delta"}, {"params", {{"threadId", "other"}, {"delta", "x"}}}});
  codex.send(notification("item/started", {{"item", {{"type", "webSearch"}}}}));
  codex.send(notification("item/agentMessage/delta", {{"item", {{"text", "lo"}}}}));
  codex.send(notification("turn/completed", {{"turn", {{"id", "turn-a"}, {"status", "failed"}}}}));
  EXPECT_EQ(next_data(), (json{{"event", "message_delta"}, {"provider", "codex"}, {"thread_id", thread}, {"text", ""}}));
  EXPECT_EQ(next_data()["text"], "Hel");
  EXPECT_EQ(next_data()["label"], (json{{"key", "progress.searching_web"}}));
  EXPECT_EQ(next_data()["text"], "lo");
  EXPECT_EQ(next_data(), (json{{"event", "turn_failed"}, {"provider", "codex"}, {"thread_id", thread},
                               {"error", "Codex turn failed"}, {"full_text", "Hello"}}));
  EXPECT_FALSE(attached());
}

// After the hand-off the thread is watched again: the watch starts its own app server with the
// session's program in its folder (here one that cannot start, which the watch reports).
TEST_F(CodexPump, AThreadHandedOffIsWatchedFromThenOn) {
  attach();
  base::async::default_runtime().block_on([](std::string id) -> boost::asio::awaitable<void> {
    auto& registry = dst::codex_threads();
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    registry.entries.at(id).codex_path = "/nonexistent/korvel-test/codex";
  }(thread));
  codex.send(notification("turn/started", {{"turn", {{"id", "turn-w"}}}}));
  codex.send(notification("turn/completed", {{"turn", {{"id", "turn-w"}, {"status", "completed"}}}}));
  EXPECT_EQ(next_data()["text"], "");
  EXPECT_EQ(next_data()["event"], "turn_end");
  auto watch_failed = [&] {
    for (const auto& record : logs.records())
      if (record.message.starts_with("direct_session watch attach failed for th-1: Could not launch Codex")) return true;
    return false;
  };
  ASSERT_TRUE(peers::poll_until(watch_failed, 10s, 5ms)) << "no watch was started after the hand-off";
}

TEST_F(CodexPump, ATurnWhoseAppServerGoesAwayIsFailed) {
  attach();
  codex.send(notification("turn/started", {{"turn", {{"id", "turn-b"}}}}));
  codex.send(notification("item/agentMessage/delta", {{"delta", "partial"}}));
  EXPECT_EQ(next_data()["text"], "");
  EXPECT_EQ(next_data()["text"], "partial");
  codex.drop();
  EXPECT_EQ(next_data(), (json{{"event", "turn_failed"}, {"provider", "codex"}, {"thread_id", thread},
                               {"error", std::string(cc::direct_session_pump::kCodexGone)}, {"full_text", "partial"}}));
  EXPECT_FALSE(attached());
  // A request through the closed writer fails at once.
  auto reply = base::async::default_runtime().block_on(
      dst::app_server_request(writer, "thread/read", json::object(), clock));
  EXPECT_EQ(reply, std::unexpected(std::string(dst::kWriterGone)));
}

// Answers every thread/read with the turns `turns` holds at that moment.
void serve_turns(peers::CodexAppServer& codex, std::shared_ptr<json> turns) {
  codex.on("thread/read", [turns](const json& request) {
    return peers::CodexAppServer::Answer::result(request["id"], json{{"thread", {{"turns", *turns}}}});
  });
}

json turn(std::string id, std::string status, json items = json::array()) {
  return json{{"id", std::move(id)}, {"status", std::move(status)}, {"items", std::move(items)}};
}

json agent_text(std::string text) { return json{{"type", "agentMessage"}, {"text", std::move(text)}}; }

TEST_F(CodexPump, ReadingAWatchedThreadReportsEachTurnChangeOnce) {
  auto turns = std::make_shared<json>(json::array({turn("old-1", "completed"), turn("old-2", "failed")}));
  serve_turns(codex, turns);
  attach(/*watched=*/true);
  auto read = [&] { base::async::default_runtime().block_on(cc::direct_session_pump::finish_codex_turn(ctx, thread)); };
  // The first read only learns the finished turns.
  read();
  *turns = json::array({turn("old-1", "completed"), turn("old-2", "failed"),
                        turn("t3", "inProgress", json::array({json{{"type", "webSearch"}}}))});
  read();
  EXPECT_EQ(next_data(), (json{{"event", "message_delta"}, {"provider", "codex"}, {"thread_id", thread}, {"text", ""}}));
  EXPECT_EQ(next_data()["label"], (json{{"key", "progress.searching_web"}}));
  // The same label is not sent again; the turn's end and a turn seen only finished follow.
  read();
  (*turns)[2] = turn("t3", "completed", json::array({agent_text("A"), json{{"type", "reasoning"}}, agent_text("B")}));
  turns->push_back(json{{"id", "t4"}, {"status", "interrupted"}});
  turns->push_back(json{{"id", "t5"}, {"status", "cancelled"}});
  read();
  EXPECT_EQ(next_data(), (json{{"event", "turn_end"}, {"provider", "codex"}, {"thread_id", thread}, {"full_text", "A\nB"}}));
  EXPECT_EQ(next_data()["text"], "");
  EXPECT_EQ(next_data(), (json{{"event", "turn_failed"}, {"provider", "codex"}, {"thread_id", thread},
                               {"error", "Turn stopped."}}));
  // Nothing more: a marker request shows that no other frame came first.
  read();
  base::async::default_runtime().block_on(dst::send_event(ctx, "codex", thread, "marker"));
  EXPECT_EQ(next_data()["event"], "marker");
}

TEST_F(CodexPump, AThreadRunningInTheAppReportsHowItsLastTurnEnded) {
  auto turns = std::make_shared<json>(
      json::array({turn("a", "completed", json::array({agent_text("first")})),
                   turn("b", "completed", json::array({agent_text("done")}))}));
  serve_turns(codex, turns);
  attach(/*watched=*/true, /*running_in_app=*/true);
  base::async::default_runtime().block_on(cc::direct_session_pump::finish_codex_turn(ctx, thread));
  EXPECT_EQ(next_data(), (json{{"event", "turn_end"}, {"provider", "codex"}, {"thread_id", thread}, {"full_text", "done"}}));
  base::async::default_runtime().block_on(cc::direct_session_pump::finish_codex_turn(ctx, thread));
  base::async::default_runtime().block_on(dst::send_event(ctx, "codex", thread, "marker"));
  EXPECT_EQ(next_data()["event"], "marker");
}

TEST_F(CodexPump, ThreeFailedReadsInARowLetTheThreadGo) {
  int reads = 0;
  codex.on("thread/read", [&](const json& request) {
    ++reads;
    return reads == 3 ? peers::CodexAppServer::Answer::result(request["id"], json{{"thread", {{"turns", json::array()}}}})
                      : peers::CodexAppServer::Answer::error(request["id"], -32600, "no");
  });
  attach(/*watched=*/true);
  auto read = [&] { base::async::default_runtime().block_on(cc::direct_session_pump::finish_codex_turn(ctx, thread)); };
  read();
  read();
  read();  // succeeds: the count starts again
  EXPECT_TRUE(attached());
  codex.on("thread/read", [](const json& request) {
    return peers::CodexAppServer::Answer::error(request["id"], -32600, "no");
  });
  read();
  read();
  EXPECT_TRUE(attached());
  read();
  EXPECT_FALSE(attached());
}

TEST(CodexTurns, TurnArraysOutcomesAndProgress) {
  namespace dp = cc::direct_session_pump;
  using K = dp::CodexTurnEvent::Kind;
  EXPECT_EQ(dp::thread_turns(json{{"result", {{"thread", {{"turns", json::array({1})}}}}}}), json::array({1}));
  EXPECT_EQ(dp::thread_turns(json{{"thread", {{"turns", nullptr}}}, {"result", {{"thread", {{"turns", json::array({1})}}}}}}),
            json::array());
  EXPECT_EQ(dp::thread_turns(json{{"thread", json::array({1})}}), json::array());
  EXPECT_EQ(dp::thread_turns(json("x")), json::array());
  EXPECT_EQ(dp::agent_message_text(json::array({agent_text("A"), json{{"type", "agent_message"}, {"text", ""}},
                                                json{{"type", "other"}, {"text", "x"}},
                                                json{{"type", "agent_message"}, {"text", "B"}}})),
            "A\nB");
  EXPECT_EQ(dp::last_turn_outcome(json::array()), (dp::CodexTurnEvent{K::Ended, ""}));
  EXPECT_EQ(dp::last_turn_outcome(json::array({turn("a", "inProgress")})), std::nullopt);
  EXPECT_EQ(dp::last_turn_outcome(json::array({json{{"id", "a"}, {"status", "failed"}}})),
            (dp::CodexTurnEvent{K::Failed, "Turn stopped."}));
  EXPECT_EQ(dp::last_turn_outcome(json::array({json{{"id", "a"}, {"status", "failed"}, {"error", {{"message", ""}}}}})),
            (dp::CodexTurnEvent{K::Failed, ""}));
  std::set<std::string> known, running;
  bool primed = true;
  auto events = dp::turn_events(json::array({json{{"id", "f"}, {"status", "failed"}, {"error", {{"message", "boom"}}}},
                                             json{{"id", "g"}, {"status", "failed"}},
                                             json{{"id", 5}, {"status", "completed"}},
                                             json{{"id", ""}, {"status", "completed"}}}),
                                known, running, primed);
  EXPECT_EQ(events, (std::vector<dp::CodexTurnEvent>{{K::Started, ""}, {K::Failed, "boom"}, {K::Started, ""},
                                                      {K::Failed, "Codex turn failed"}}));
  EXPECT_EQ(known, (std::set<std::string>{"f", "g"}));
  // Progress comes from the latest running turn only.
  EXPECT_EQ(dp::running_turn_progress(json::array({turn("a", "inProgress", json::array({json{{"type", "webSearch"}}})),
                                                   turn("b", "inProgress", json::array({json{{"type", "other"}}}))})),
            std::nullopt);
}

TEST_F(CodexPump, AWatchPassLooksAgainAtAnOpenCodeHoldOnlyOnceItIsNineSecondsOld) {
  auto& rt = base::async::default_runtime();
  rt.block_on(cc::direct_session_opencode_guard::report_app_hold(ctx, "ses-held", true));
  EXPECT_EQ(next_data(), (json{{"event", "app_hold"}, {"provider", "opencode"}, {"thread_id", "ses-held"}, {"held", true}}));
  clock.advance(8s);
  rt.block_on(cc::direct_session_pump::watch_pass(ctx));
  rt.block_on(dst::send_event(ctx, "opencode", "ses-held", "marker"));
  EXPECT_EQ(next_data()["event"], "marker");
  // Nine seconds on: no OpenCode server runs and the thread is not known here, so it is not held.
  clock.advance(1s);
  rt.block_on(cc::direct_session_pump::watch_pass(ctx));
  EXPECT_EQ(next_data(), (json{{"event", "app_hold"}, {"provider", "opencode"}, {"thread_id", "ses-held"}, {"held", false}}));
  rt.block_on(cc::direct_session_pump::watch_pass(ctx));
  rt.block_on(dst::send_event(ctx, "opencode", "ses-held", "marker"));
  EXPECT_EQ(next_data()["event"], "marker");
}

TEST_F(CodexPump, StopInterruptsTheRunningTurnOnly) {
  auto& rt = base::async::default_runtime();
  attach();
  auto stop = [&](std::string id) {
    rt.block_on(cc::direct_session_turns::handle_stop("", json{{"request_id", id}, {"thread_id", thread}}, ctx));
    return link->wait_for_json();
  };
  EXPECT_EQ(stop("s1"), (json{{"type", "direct_session.stop.result"},
                              {"data", {{"stopped", false}, {"reason", "No turn is running."}, {"request_id", "s1"}}}}));
  codex.send(notification("turn/started", {{"turn", {{"id", "turn-x"}}}}));
  EXPECT_EQ(next_data()["text"], "");
  EXPECT_EQ(stop("s2"), (json{{"type", "direct_session.stop.result"}, {"data", {{"stopped", true}, {"request_id", "s2"}}}}));
  EXPECT_EQ(codex.wait_for_request("turn/interrupt")["params"], (json{{"threadId", thread}, {"turnId", "turn-x"}}));
  // An interrupt the app server refuses is not a stop.
  codex.on("turn/interrupt", [](const json& request) {
    return peers::CodexAppServer::Answer::error(request["id"], -32600, "no");
  });
  EXPECT_EQ(stop("s3"), (json{{"type", "direct_session.stop.result"}, {"data", {{"stopped", false}, {"request_id", "s3"}}}}));
}

}  // namespace direct_session_codex_pump_test
