// Recovery of a native child's parent conversation (the strict checks as a table), the service's
// controls of Codex children and their answers, the native permission warnings, and the
// attribution of an MCP call to the Claude Code sub-agent or Codex child thread that made it.
#include <gtest/gtest.h>

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "app_lib/companion_core/cli_runner/claude_tool_use_owners.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/session.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/control_delivery.hpp"
#include "app_lib/companion_core/cli_runner/native_parent_recovery.hpp"
#include "app_lib/companion_core/cli_runner/native_permissions.hpp"
#include "app_lib/companion_core/cli_runner/native_worker_calls.hpp"
#include "peers/codex_app_server.hpp"
#include "peers/opencode_server.hpp"
#include "peers/log_capture.hpp"
#include "peers/probe.hpp"
#include "peers/wait.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
namespace cr = app_lib::companion_core::cli_runner;
namespace ct = app_lib::companion_core::cli_runner::codex_transport;
namespace nc = app_lib::companion_core::cli_runner::codex_transport::native_children;
namespace rec = app_lib::companion_core::cli_runner::native_parent_recovery;
namespace calls = app_lib::companion_core::cli_runner::native_worker_calls;
namespace controls = app_lib::companion_core::cli_runner::codex_transport::control_delivery;
namespace perms = app_lib::companion_core::cli_runner::native_permissions;

TEST(NativePermissionWarnings, OnlyRejectionEventsBecomeWarningsAndWarmUpsSendNone) {
  base::async::Runtime runtime{base::async::Runtime::Options{1, 1}};
  std::vector<json> sent;
  auto send = [&sent](json f) -> asio::awaitable<std::expected<void, std::string>> {
    sent.push_back(std::move(f));
    co_return std::unexpected(std::string("link gone"));  // ignored
  };
  const json event = perms::permission_rejected_event("w");
  EXPECT_TRUE(runtime.block_on(perms::forward_permission_request("exec-1", event, send)));
  EXPECT_TRUE(runtime.block_on(perms::forward_permission_request("prewarm-1", event, send)));
  EXPECT_FALSE(runtime.block_on(perms::forward_permission_request("exec-1", json{{"type", "text"}}, send)));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], json::parse(R"({"type":"execution.warning","data":{"execution_id":"exec-1","warning":"w","warning_kind":"tool_rejected"}})"));
  EXPECT_EQ(perms::rejection_warning_text("OpenCode", "unknown", "   "),
            "OpenCode asked for unknown permission on an unknown target. Korvel cannot show native permission prompts, so "
            "the request was rejected.");
}

json recovery_request() {
  return json{{"action", "instruct"}, {"request_id", "r1"}, {"provider", "codex"}, {"native_id", "child"},
              {"parent_native_id", "parent-thread"}, {"parent_execution_id", "exec-p"},
              {"parent_recovery_context",
               {{"is_prewarm", true}, {"prewarm_resume", true}, {"resume", true}, {"execution_id", "prewarm-1"},
                {"model", "gpt"}, {"cli_session_id", "parent-thread"}, {"runtime_session_id", "rs"},
                {"runtime_storage_key", "sk"}, {"conversation_id", "conv"}, {"project_id", "proj"},
                {"companion_install_id", "inst"}, {"prompt", ""}, {"adapter_type", "codex_cli"}}}};
}

TEST(NativeParentRecovery, TheContextMustResumeExactlyTheParent) {
  auto ok = rec::recover_native_parent(recovery_request());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["native_parent_execution_id"], "exec-p");
  EXPECT_FALSE(ok->contains("_native_subagent_restored"));

  struct Case {
    const char* pointer;
    json value;  // null: remove
    const char* error;
  } cases[] = {
      {"/action", "pause", "Resume the original parent conversation before controlling this native agent"},
      {"/request_id", "", "Native recovery request identity required"},
      {"/provider", "other", "Native parent recovery is unavailable for this provider"},
      {"/native_id", "parent-thread", "Recovery requires a distinct native child"},
      {"/parent_recovery_context/resume", "true", "Strict native parent recovery context required"},
      {"/parent_recovery_context/model", nullptr, "Native parent recovery requires model"},
      {"/parent_recovery_context/execution_id", "", "Native parent recovery requires execution_id"},
      {"/parent_recovery_context/prompt", "do it", "Native parent recovery identity does not match"},
      {"/parent_recovery_context/prompt", nullptr, "Native parent recovery identity does not match"},
      {"/parent_recovery_context/images", json::array({1}), "Native parent recovery identity does not match"},
      {"/parent_recovery_context/adapter_type", "claude_cli", "Native parent recovery identity does not match"},
      {"/parent_recovery_context/cli_session_id", "other", "Native parent recovery identity does not match"},
      {"/parent_execution_id", nullptr, "Native parent execution identity required"},
      {"/parent_recovery_context/native_parent_execution_id", "exec-x", "Native parent execution attribution does not match"},
  };
  for (const auto& c : cases) {
    json request = recovery_request();
    const json::json_pointer p(c.pointer);
    if (c.value.is_null()) request[p.parent_pointer()].erase(p.back());
    else request[p] = c.value;
    auto got = rec::recover_native_parent(request);
    ASSERT_FALSE(got) << c.pointer;
    EXPECT_EQ(got.error(), c.error) << c.pointer;
  }
  json same = recovery_request();
  same["parent_recovery_context"]["native_parent_execution_id"] = "exec-p";
  EXPECT_TRUE(rec::recover_native_parent(same));

  json claude = recovery_request();
  claude["provider"] = "claude";
  claude["parent_recovery_context"]["adapter_type"] = "claude_cli";
  claude["child_parent_native_id"] = "";
  claude["native_tool_id"] = "toolu_1";
  auto restored = rec::recover_native_parent(claude);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ((*restored)["_native_subagent_restored"],
            json::parse(R"({"child":{"parent_native_id":"parent-thread","tool_use_id":"toolu_1"}})"));
  EXPECT_EQ(rec::restored_subagent_identity(json::object()), json::parse(R"({"parent_native_id":"","tool_use_id":""})"));

  namespace ncr = app_lib::companion_core::cli_runner::native_control_relay;
  json meta = {{"conversation_id", "conv"}, {"project_id", "proj"}, {"companion_install_id", "inst"},
               {"adapter_type", "codex_cli"}, {"model", "gpt"}, {"other", 1}};
  EXPECT_TRUE(ncr::same_values_for_keys(meta, recovery_request()["parent_recovery_context"]));
  meta.erase("model");
  EXPECT_FALSE(ncr::same_values_for_keys(meta, recovery_request()["parent_recovery_context"]));
}

class WorkerCallsTest : public ::testing::Test {
 protected:
  base::async::Runtime runtime{base::async::Runtime::Options{3, 1}};
  base::async::ManualClock clock;
  peers::CodexAppServer server;
  cr::SessionEvents events = base::async::make_unbounded_channel<json>(runtime.executor());
  std::shared_ptr<cr::RuntimeRegistry> registry = std::make_shared<cr::RuntimeRegistry>();
  std::shared_ptr<ct::CodexTransport> transport;

  void SetUp() override {
    server.add_child_thread("c1", "thread-1");
    ct::ThreadStartInputs in;
    in.url = server.url();
    in.events = events;
    in.clock = &clock;
    auto started = runtime.block_on(ct::start_codex_thread(std::move(in)));
    ASSERT_TRUE(started) << started.error();
    transport = *started;
    // The discovery after the thread start, and the resume of the child it finds, end first.
    auto busy = [&] {
      auto& registry = *transport->shared()->native_children;
      if (!nc::is_known_child(registry, "c1")) return true;
      std::lock_guard flags(registry.flags_mutex);
      std::lock_guard pending(registry.pending_mutex);
      std::lock_guard queue(registry.resume_mutex);
      return registry.discovery_running || !registry.pending_requests.empty() || !registry.resume_queue.empty();
    };
    peers::wait_until([&] { return !busy(); }, "the native children's discovery and resumes to end");
    runtime.block_on([](std::shared_ptr<cr::RuntimeRegistry> r, std::shared_ptr<ct::CodexTransport> t) -> asio::awaitable<void> {
      auto locking = r->lock();
      auto table = co_await std::move(locking);
      cr::RuntimeEntry entry;
      entry.key = "key-1";
      entry.set_generation(cr::IdentityGeneration::random());
      entry.execution_id = "exec-now";
      entry.launch_execution_id = "exec-launch";
      entry.cli_session_id = t->thread_id();
      entry.transport = t;
      table->entries.emplace("key-1", std::move(entry));
    }(registry, transport));
  }
  ~WorkerCallsTest() override {
    runtime.block_on([](std::shared_ptr<cr::RuntimeRegistry> r) -> asio::awaitable<void> {
      auto locking = r->lock();
      auto table = co_await std::move(locking);
      table->entries.clear();
    }(registry));
    transport.reset();
    runtime.shutdown();
  }

  using Probe = peers::Probe<std::optional<calls::NativeWorkerAttribution>>;
  std::shared_ptr<Probe> attribute(json body, std::string reported = "exec-launch", std::string mapped = "x") {
    auto out = std::make_shared<Probe>();
    base::async::spawn(runtime.executor(),
                       [](std::shared_ptr<cr::RuntimeRegistry> r, base::async::Clock* c, std::string rep, std::string map, json b,
                          std::shared_ptr<Probe> o) -> asio::awaitable<void> {
                         auto got = co_await calls::attribute_tool_call(*r, *c, rep, map, b);
                         o->set(std::move(got));
                       }(registry, &clock, std::move(reported), std::move(mapped), std::move(body), out),
                       "test");
    return out;
  }
  // Waits until the attribution sleeps before its next poll.
  void wait_for_poll() {
    const auto poll = clock.now() + 25ms;
    peers::wait_until([&] { return clock.next_deadline() == poll; }, "the next 25 ms poll to be armed");
    ASSERT_EQ(clock.next_deadline(), poll);
  }
  template <class P>
  void wait(const P& probe) {
    peers::wait_until([&] { return probe->has_value(); }, "the operation to finish");
    ASSERT_TRUE(probe->has_value());
  }
};

TEST_F(WorkerCallsTest, ACodexThreadIsMatchedToItsChildOrLeftToTheParent) {
  // Neither id, a tool use id, the runtime's own thread, or no runtime of the call: nothing at once.
  for (const json& body : {json::object(), json{{"tool_use_id", "t"}, {"codex_thread_id", "c1"}},
                           json{{"codex_thread_id", "thread-1"}}, json{{"codex_thread_id", 5}}}) {
    auto probe = attribute(body);
    wait(probe);
    EXPECT_FALSE(probe->value()) << body;
  }
  auto unrelated = attribute({{"codex_thread_id", "c1"}}, "someone", "else");
  wait(unrelated);
  EXPECT_FALSE(unrelated->value());

  // A child registered while the call polls is found on a later poll (the mapped id suffices).
  peers::LogCapture logs;
  auto probe = attribute({{"codex_thread_id", "c1"}}, "nobody", "exec-now");
  wait_for_poll();
  // The child (found idle by the discovery after the thread start) starts a turn: it is live.
  server.send({{"method", "turn/started"}, {"params", {{"threadId", "c1"}, {"turn", {{"id", "t1"}}}}}});
  nc::first_identity_for_native_id_locked(*transport->shared()->native_children, "c1", "exec-child");
  peers::wait_until([&] { return !nc::snapshot_children(*transport->shared()->native_children).empty(); },
                    "the child's turn to be seen");
  clock.advance(500ms);
  wait(probe);
  ASSERT_TRUE(probe->value());
  EXPECT_EQ(probe->value()->child.native_id, "c1");
  EXPECT_EQ(probe->value()->child.identity, "exec-child");
  EXPECT_EQ(probe->value()->runtime_key, "key-1");
  EXPECT_EQ(probe->value()->child.turn_id, "t1");

  // A thread never registered gives up after 2 s with one log line.
  auto lost = attribute({{"codex_thread_id", "ghost"}});
  wait_for_poll();
  clock.advance(2s);
  wait(lost);
  EXPECT_FALSE(lost->value());
  EXPECT_EQ(logs.count("Korvel MCP call from Codex thread ghost has no tracked worker; keeping the parent path"), 1);
}

struct ClaudeStreamOnly final : cr::RuntimeTransport {
  cr::TransportKind kind() const override { return cr::TransportKind::ClaudeStream; }
};

// A Claude Code runtime of the call: its tool uses are charged to the sub-agent that announced
// them, as soon as both the owner and the sub-agent's record are known, within 2 s.
TEST_F(WorkerCallsTest, AClaudeToolUseIsChargedToTheSubAgentThatMadeIt) {
  namespace owners = cr::claude_tool_use_owners;
  namespace workers = cr::active_native_workers;
  const auto claude = cr::IdentityGeneration::random();
  runtime.block_on([](std::shared_ptr<cr::RuntimeRegistry> r, cr::IdentityGeneration g) -> asio::awaitable<void> {
    auto locking = r->lock();
    auto table = co_await std::move(locking);
    cr::RuntimeEntry entry;
    entry.key = "claude-key";
    entry.set_generation(g);
    entry.execution_id = "claude-now";
    entry.launch_execution_id = "claude-launch";
    entry.transport = std::make_shared<ClaudeStreamOnly>();
    table->entries.emplace("claude-key", std::move(entry));
  }(registry, claude));
  auto tool_use = [](const char* id, const char* parent) {
    json line{{"type", "assistant"}, {"message", {{"content", {{{"type", "tool_use"}, {"id", id}}}}}}};
    if (parent) line["parent_tool_use_id"] = parent;
    return line;
  };
  cr::claude_native_history::StoppedWorkerRecord worker;
  worker.native_id = "agent-1";
  worker.parent_native_id = "session-1";
  worker.parent_execution_id = "claude-now";
  worker.tool_use_id = "task-1";
  worker.provider = "claude";

  // Not tracked yet (no reader): nothing at once, also with a Codex thread beside it.
  auto untracked = attribute({{"tool_use_id", "use-1"}, {"codex_thread_id", "c1"}}, "claude-launch");
  wait(untracked);
  EXPECT_FALSE(untracked->value());

  owners::open_runtime(claude);
  peers::LogCapture logs;
  // The main agent's own tool use: nothing at once.
  owners::record_tool_uses(claude, tool_use("use-main", nullptr));
  auto main = attribute({{"tool_use_id", "use-main"}}, "claude-launch");
  wait(main);
  EXPECT_FALSE(main->value());

  // Recorded while the call waits, with the sub-agent already published: found on the record.
  workers::store(claude, {worker});
  auto later = attribute({{"tool_use_id", "use-1"}}, "nobody", "claude-now");
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(later->has_value());
  owners::record_tool_uses(claude, tool_use("use-1", "task-1"));
  wait(later);
  ASSERT_TRUE(later->value());
  EXPECT_EQ(later->value()->child.native_id, "agent-1");
  EXPECT_EQ(later->value()->child.provider, "claude");
  EXPECT_EQ(later->value()->child.identity, "claude-now");
  EXPECT_EQ(later->value()->child.tool_use_id, "task-1");
  EXPECT_EQ(later->value()->runtime_key, "claude-key");
  EXPECT_EQ(later->value()->runtime_instance, claude);

  // An owner recorded before its sub-agent's record waits for that record.
  workers::store(claude, {});
  owners::record_tool_uses(claude, tool_use("use-2", "task-1"));
  auto before = attribute({{"tool_use_id", "use-2"}}, "claude-launch");
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(before->has_value());
  workers::store(claude, {worker});
  cr::native_worker_signal().raise();
  wait(before);
  ASSERT_TRUE(before->value());
  EXPECT_EQ(before->value()->child.native_id, "agent-1");

  // Never recorded: nothing after 2 s, one log line.
  const auto limit = clock.now() + 2s;
  auto lost = attribute({{"tool_use_id", "use-ghost"}}, "claude-launch");
  peers::wait_until([&] { return clock.next_deadline() == limit; }, "the 2 s attribution limit to be armed");
  ASSERT_EQ(clock.next_deadline(), limit);
  clock.advance(2s);
  wait(lost);
  EXPECT_FALSE(lost->value());
  EXPECT_EQ(logs.count("Korvel MCP tool use use-ghost has no streamed worker owner; keeping the parent path"), 1);
  EXPECT_EQ(logs.count("Korvel MCP tool use use-main has no streamed worker owner; keeping the parent path"), 0);
  owners::close_runtime(claude);
  workers::remove(claude);
}

TEST(OpenCodePermissions, ARequestIsRefusedOnItsServerAndOnlyARefusalIsReported) {
  base::async::Runtime runtime{base::async::Runtime::Options{2, 1}};
  peers::FakeOpenCodeServer server;
  server.set_reply("POST", "/permission/p1/reply", peers::OcReply::json(json(true)));
  server.set_reply("POST", "/permission/p2/reply", peers::OcReply::json(json::object(), 500));
  namespace st = app_lib::companion_core::cli_runner::server_transport;
  auto events = base::async::make_unbounded_channel<json>(runtime.executor());
  const st::ServerAccess access{server.base_url(), ""};
  auto ask = [&](json properties) {
    runtime.block_on(perms::reject_opencode_permission(
        access, json{{"type", "permission.asked"}, {"properties", std::move(properties)}}, st::EventSender(events)));
  };
  std::vector<json> got;
  auto drain = [&] {
    got.clear();
    while (events->try_receive([&](boost::system::error_code, json v) {
      if (v.is_object() && v.value("type", "") == "__native_permission_rejected") got.push_back(std::move(v));
    })) {
    }
  };
  ask({{"id", "p1"}, {"permission", "bash"}, {"patterns", {"rm -rf x", 5, "ls"}}});
  auto request = server.wait_for_request("POST /permission/p1/reply");
  const std::string warning =
      "OpenCode asked for bash permission on rm -rf x, ls. Korvel cannot show native permission prompts, so the "
      "request was rejected.";
  EXPECT_EQ(json::parse(request.body),
            (json{{"reply", "reject"}, {"message", warning + " Continue without it and tell the user what could not be done."}}));
  drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["warning"], warning);

  peers::LogCapture logs;
  ask({{"id", "p2"}});
  drain();
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(logs.records().size(), 1u);
  ask({{"id", ""}});
  ask(json::object());
  EXPECT_EQ(server.count_requests("POST /permission"), 2u);
}

TEST_F(WorkerCallsTest, ServiceControlsReachTheChildsOfTheLiveParent) {
  auto relay = [&](json request) {
    return runtime.block_on(controls::relay_codex_control(*registry, std::move(request)));
  };
  json request = {{"request_id", "r1"}, {"provider", "codex"}, {"action", "pause"}, {"parent_native_id", "thread-1"},
                  {"native_id", "c1"}, {"child_parent_native_id", "thread-1"}};
  auto paused = relay(request);  // c1 (found by discovery, or now) is idle: nothing to interrupt
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(*paused, json::parse(R"({"changed":false,"native_id":"c1","status":"accepted"})"));
  request["action"] = "instruct";
  request["instruction"] = "look again";
  auto instructed = relay(request);
  ASSERT_TRUE(instructed) << instructed.error();
  EXPECT_EQ((*instructed)["status"], "accepted");
  json turn = server.wait_for_request("turn/start");
  EXPECT_EQ(turn["params"], json::parse(R"({"input":[{"text":"look again","type":"text"}],"threadId":"c1"})"));

  struct Case {
    json change;
    const char* error;
  } cases[] = {
      {{{"action", "Pause"}}, "Unknown native control action"},
      {{{"parent_native_id", "gone"}}, "Resume the original parent conversation before controlling this native agent"},
      {{{"child_parent_native_id", "other"}}, "Recovered native child ancestry does not match"},
      {{{"native_id", "ghost"}}, "Recovered native child ancestry does not match"},
  };
  for (const auto& c : cases) {
    json changed = request;
    changed.update(c.change);
    auto got = relay(changed);
    ASSERT_FALSE(got) << c.change;
    EXPECT_EQ(got.error(), c.error) << c.change;
  }
}

}  // namespace
