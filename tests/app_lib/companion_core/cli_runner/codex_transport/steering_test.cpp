// Steering a follow-up into a busy Codex runtime against the app server double: the steer request,
// and each outcome (joined, refused, unknown, cancelled meanwhile) as the service sees it.
#include <gtest/gtest.h>

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/native_children.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/session.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/steering.hpp"
#include "app_lib/companion_core/cli_runner/frames.hpp"
#include "peers/codex_app_server.hpp"
#include "peers/wait.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
namespace cr = app_lib::companion_core::cli_runner;
namespace ct = app_lib::companion_core::cli_runner::codex_transport;
namespace st = app_lib::companion_core::cli_runner::codex_transport::steering;
using peers::CodexAppServer;

struct Recorded {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<json> frames;
  std::set<std::string> cancelled;
  std::optional<json> deferred;
  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
};

class SteeringTest : public ::testing::Test {
 public:
  base::async::Runtime runtime{base::async::Runtime::Options{3, 1}};
  base::async::ManualClock clock;
  CodexAppServer server;
  cr::SessionEvents events = base::async::make_unbounded_channel<json>(runtime.executor());
  std::shared_ptr<ct::CodexTransport> transport;
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
  cr::RuntimeEntry entry;

  void SetUp() override {
    ct::ThreadStartInputs in;
    in.url = server.url();
    in.events = events;
    in.clock = &clock;
    auto started = runtime.block_on(ct::start_codex_thread(std::move(in)));
    ASSERT_TRUE(started) << started.error();
    transport = *started;
    // The discovery of native descendants begun with the thread waits on the clock for its
    // reply, up to 30 s as a steering acknowledgement does: it ends before any test moves time.
    auto& registry = *transport->shared()->native_children;
    peers::wait_until([&] {
      std::lock_guard flags(registry.flags_mutex);
      std::lock_guard pending(registry.pending_mutex);
      return !registry.discovery_running && registry.pending_requests.empty();
    }, "the native descendant discovery to end");
    entry.execution_id = "target";
    entry.transport = transport;
  }
  ~SteeringTest() override {
    entry.transport.reset();
    transport.reset();
    runtime.shutdown();
  }

  st::SteeringHooks hooks() {
    auto r = rec;
    st::SteeringHooks h;
    h.register_follow_up = [r](const std::string& target, const std::string& follow_up) {
      r->note("register " + target + " " + follow_up);
      return follow_up != target;
    };
    h.unregister_follow_up = [r](const std::string& f) { r->note("unregister " + f); };
    h.acknowledge_follow_up = [r](const std::string& f) {
      r->note("acknowledge " + f);
      return r->deferred;
    };
    h.is_cancelled = [r](const std::string& id) { return r->cancelled.contains(id); };
    h.remember_recent_key = [r](const std::string& id) { r->note("remember " + id); };
    h.prompt_delivered_frame = [](const json& data, const std::string& f, const std::string& session) {
      return cr::build_prompt_delivered_frame(data, f, session);
    };
    h.send = [r](json frame) -> asio::awaitable<void> {
      std::lock_guard lock(r->mutex);
      r->frames.push_back(std::move(frame));
      co_return;
    };
    h.cancel_shared_turn = [r](const std::string& target) -> asio::awaitable<void> {
      r->note("cancel_shared_turn " + target);
      co_return;
    };
    h.fail_target_and_close = [r](const std::string& target, const std::string& error, const std::string& key,
                                  cr::IdentityGeneration) -> asio::awaitable<void> {
      r->note("fail_target_and_close " + target + " " + key + ": " + error);
      co_return;
    };
    return h;
  }

  void busy() { ASSERT_TRUE(runtime.block_on(ct::deliver_codex_turn_start(transport->shared(), json("work")))); }

  st::SteerStart steer(std::string follow_up = "follow") {
    return runtime.block_on(st::send_turn_steer(entry, hooks(), std::move(follow_up), json("more")));
  }
  void finish(st::SteerStart started) {
    runtime.block_on(st::steer_follow_up_into_turn(hooks(), std::move(started), "follow", json{{"agent_key", "a"}},
                                                   "sess", "target", "key-1", cr::IdentityGeneration::random()));
  }
};

TEST_F(SteeringTest, AnAcknowledgedSteerJoinsTheFollowUpAndReleasesItsDeferredFrame) {
  busy();
  auto started = steer();
  ASSERT_TRUE(std::holds_alternative<st::PendingSteer>(started));
  json request = server.wait_for_request("turn/steer");
  EXPECT_EQ(request["params"], (json{{"expectedTurnId", server.last_turn_id()},
                                     {"input", {{{"text", "more"}, {"text_elements", json::array()}, {"type", "text"}}}},
                                     {"threadId", "thread-1"}}));
  rec->deferred = json{{"type", "execution.completed"}, {"data", {{"execution_id", "follow"}}}};
  finish(std::move(started));
  ASSERT_EQ(rec->frames.size(), 2u);
  EXPECT_EQ(rec->frames[0]["type"], "execution.prompt_delivered");
  EXPECT_EQ(rec->frames[0]["data"]["steered_into_execution_id"], "target");
  EXPECT_EQ(rec->frames[0]["data"]["execution_id"], "follow");
  EXPECT_EQ(rec->frames[1], *rec->deferred);
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"register target follow", "acknowledge follow"}));
  EXPECT_TRUE(transport->shared()->tracker.steer_waiters.empty());
}

TEST_F(SteeringTest, ARefusedSteerFailsTheFollowUpOnly) {
  busy();
  server.on("turn/steer", [](const json& r) { return CodexAppServer::Answer::error(r["id"], -1, "busy"); });
  finish(steer());
  ASSERT_EQ(rec->frames.size(), 1u);
  EXPECT_EQ(rec->frames[0], cr::lifecycle::build_execution_failed_frame(
                                "follow", R"(Codex turn/steer rejected: {"code":-1,"message":"busy"})", "session_error"));
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"register target follow", "unregister follow", "remember follow"}));
}

TEST_F(SteeringTest, AnUnknownSteerEndsTheTargetAndClosesTheRuntime) {
  busy();
  server.on("turn/steer", [](const json&) { return CodexAppServer::Answer::silence(); });
  auto started = steer();
  server.wait_for_request("turn/steer");
  auto done = std::make_shared<std::atomic<bool>>(false);
  base::async::spawn(runtime.executor(),
                     [](SteeringTest* t, st::SteerStart s, std::shared_ptr<std::atomic<bool>> d) -> asio::awaitable<void> {
                       co_await st::steer_follow_up_into_turn(t->hooks(), std::move(s), "follow", json::object(), "sess",
                                                              "target", "key-1", cr::IdentityGeneration::random());
                       d->store(true);
                     }(this, std::move(started), done),
                     "test");
  const auto armed = clock.now() + 30s;
  peers::wait_until([&] { return clock.next_deadline() == armed; }, "the steering acknowledgement wait to be armed");
  clock.advance(30s);
  peers::wait_until([&] { return done->load(); }, "the steering to end");
  ASSERT_TRUE(done->load());
  const std::string text = "Codex turn/steer acknowledgement timed out; delivery is unknown";
  ASSERT_EQ(rec->frames.size(), 1u);
  EXPECT_EQ(rec->frames[0]["data"]["error"], text);
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"register target follow", "unregister follow", "remember follow",
                                                  "cancel_shared_turn target", "fail_target_and_close target key-1: " + text}));
  EXPECT_TRUE(transport->shared()->tracker.steer_waiters.empty());
}

TEST_F(SteeringTest, NothingIsSteeredWithoutARunningTurnAndACancelledFollowUpIsDropped) {
  EXPECT_TRUE(std::holds_alternative<st::NotSteered>(steer()));
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"register target follow", "unregister follow"}));
  busy();
  EXPECT_TRUE(std::holds_alternative<st::NotSteered>(steer("target")));  // its own execution
  entry.metadata["_korvel_auto_compaction_running"] = true;
  EXPECT_TRUE(std::holds_alternative<st::NotSteered>(steer()));
  entry.metadata.erase("_korvel_auto_compaction_running");
  rec->cancelled.insert("target");
  rec->calls.clear();
  finish(steer());
  EXPECT_TRUE(rec->frames.empty());
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"register target follow", "unregister follow"}));
  transport->shared()->writer.close();
  auto closed = steer();
  ASSERT_TRUE(std::holds_alternative<std::string>(closed));
  EXPECT_EQ(std::get<std::string>(closed), "send turn/steer: channel closed");
}

}  // namespace
