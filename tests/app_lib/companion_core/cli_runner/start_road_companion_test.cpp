// The start road end to end: an execution.start frame from the loopback service reaches the
// companion's runner, the program's own adapter bridge (Node) prepares the run, a Node fake agent
// of each kind is launched, and its first prompt is delivered, with the frames the service sees.
// The transports are the seam's test doubles (transport_doubles.hpp).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/text/base64.hpp"
#include "app_lib/companion_core/adapter_bridge_resources.hpp"
#include "app_lib/companion_core/cli_runner/claude_transport.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/control_delivery.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/services.hpp"
#include "app_lib/companion_core/cli_runner/native_controls.hpp"
#include "app_lib/companion_core/cli_runner/native_parent_recovery.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/server_transport.hpp"
#include "app_lib/companion_core/cli_runner/start_road.hpp"
#include "app_lib/companion_core/companion_runtime.hpp"
#include "app_lib/companion_core/companion_services.hpp"
#include "app_lib/companion_core/lifecycle.hpp"
#include "app_lib/companion_core/message_router/fakes.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "peers/build_paths.hpp"
#include "peers/claude_sessions.hpp"
#include "peers/fake_agent.hpp"
#include "peers/codex_app_server.hpp"
#include "peers/log_capture.hpp"
#include "peers/node_agents.hpp"
#include "peers/temp_dir.hpp"
#include "peers/test_server.hpp"
#include "platform/known_folders.hpp"
#include "transport_doubles.hpp"

namespace start_road_companion_test {

using namespace std::chrono_literals;
using namespace start_road_doubles;
namespace cc = app_lib::companion_core;
namespace rt = app_lib::companion_core::companion_runtime;
namespace ab = app_lib::companion_core::adapter_bridge;

// The three agent kinds with the runtime storage key a start of each names.
struct AgentKind {
  const char* adapter;
  const char* program;
  const char* storage_key;
};
constexpr AgentKind kAgentKinds[] = {{"claude_cli", "claude", "3d4e5f60-7182-493a-a4b5-c6d7e8f9a0b1"},
                                     {"codex_cli", "codex", "4e5f6071-8293-44a5-b6c7-d8e9f0a1b2c3"},
                                     {"opencode_cli", "opencode", "5f607182-93a4-45b6-c7d8-e9f0a1b2c3d4"}};

constexpr const char* kE2eStorageKey = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";

struct E2eTokens : ab::AgentTokenService {
  std::atomic<int> minted{0};
  std::atomic<int> revoked{0};
  asio::awaitable<std::expected<ab::MintedAgentToken, std::string>> mint_agent_token() override {
    const int n = ++minted;
    co_return ab::MintedAgentToken{"tok-id-" + std::to_string(n), "agent-secret-" + std::to_string(n)};
  }
  void revoke_in_background(std::string) override { ++revoked; }
};

asio::awaitable<void> e2e_send(cc::ws_client::WsSender outbound, json frame) {
  auto sending = cc::ws_client::sender::send_frame(outbound, std::move(frame));
  co_await std::move(sending);
}

// The program's run services with the real runner and the start road on the real bridge.
class RoadServices : public rt::RunServices {
 public:
  RoadServices(std::filesystem::path root, const peers::NodeAgents& agents, std::shared_ptr<Seen> seen)
      : root_(std::move(root)), agents_(agents), seen_(std::move(seen)) {}

  std::shared_ptr<E2eTokens> tokens = std::make_shared<E2eTokens>();
  bool real_transports = false;  // the product's own transports in place of the seam's doubles
  std::optional<std::filesystem::path> agent_dir;  // agents found here instead of the Node ones
  // Last changes to the road (after the transports are filled).
  std::function<void(cc::cli_runner::start_road::StartRoadOptions&)> adjust_road;
  std::weak_ptr<cc::cli_runner::CliRunner> runner;  // the latest run's

  std::expected<std::filesystem::path, std::string> resource_dir() override {
    // The checkout is laid out as the application's resource folder.
    return std::filesystem::path(KORVEL_FIXTURES_DIR).parent_path().parent_path();
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() override { return root_ / "data"; }
  std::shared_ptr<cc::presentation_delivery::PresentationDeliveryRegistry> presentation_registry() override {
    return nullptr;
  }
  std::shared_ptr<cc::ws_client::PresentationLink> presentation_link() override { return nullptr; }
  void start_coding_app_handoff() override {}
  std::expected<std::shared_ptr<cc::cli_runner::AgentRunner>, std::string> build_agent_runner(
      const cc::ws_client::sender::WsSender& outbound, const rt::BridgeInputs& bridge) override {
    auto resources =
        ab::companion_resource_paths(resource_dir(), bridge.api_url, bridge.token, bridge.event_port, tokens);
    if (!resources) return std::unexpected(resources.error());
    std::shared_ptr<ab::CompanionResources> shared = std::move(*resources);
    shared->search_path = agent_dir.value_or(agents_.dir()).string() + ":/usr/bin:/bin";
    shared->own_env = [](const std::string&) { return std::optional<std::string>(); };
    shared->set_managed_env(
        std::map<std::string, std::string>{{"KORVEL_RUNTIME_STATE_DIR", (root_ / "runtime-sessions").string()}});
    cc::cli_runner::start_road::StartRoadOptions road;
    road.resources = shared;
    if (real_transports) {
      cc::cli_runner::claude_transport::fill_transport_services(road.transports);
      cc::cli_runner::server_transport::fill_transport_services(road.transports);
      cc::cli_runner::codex_transport::fill_transport_services(road.transports);
    } else {
      road.transports = doubles(seen_);
    }
    road.codex_ready_budget = 20s;
    road.opencode_ready_budget = 20s;
    if (adjust_road) adjust_road(road);
    cc::cli_runner::CliRunnerOptions options;
    options.send = [outbound](json frame) { return e2e_send(outbound, std::move(frame)); };
    options.link = std::make_shared<const cc::ws_client::sender::WsSender>(outbound);
    options.stop_bridge = [shared]() { return ab::stop_bridge(*shared); };
    options.service_credentials = [shared]() { return std::pair(shared->api_url, shared->account_token); };
    options.launchers = cc::cli_runner::start_road::launchers(std::move(road));
    auto created = cc::cli_runner::CliRunner::create(std::move(options));
    runner = created;
    return std::shared_ptr<cc::cli_runner::AgentRunner>(std::move(created));
  }
  std::expected<std::shared_ptr<rt::MemoryCaptureWorker>, std::string> build_memory_capture(
      const std::filesystem::path&, const std::string&, const std::string&,
      std::shared_ptr<cc::cli_runner::AgentRunner>) override {
    return std::unexpected(std::string("no memory service here"));
  }
  void lend_polish_host_paths(std::string, std::string) override {}
  void take_back_polish_host_paths() override {}
  void start_browser_bridge() override {}
  void record_browser_extension_app() override {}
  std::shared_ptr<cc::message_router::Neighbours> router_neighbours(
      const cc::ws_client::sender::WsSender&, std::shared_ptr<cc::cli_runner::AgentRunner>, const std::string&,
      const std::string&) override {
    return std::make_shared<router_fakes::FakeNeighbours>();
  }
  asio::awaitable<void> runtime_refresh_task(std::string, std::string, cc::ws_client::sender::WsSender) override {
    co_return;
  }
  void reset_event_receiver_tables() override {}
  std::uint16_t receiver_port() override { return 0; }

 private:
  std::filesystem::path root_;
  const peers::NodeAgents& agents_;
  std::shared_ptr<Seen> seen_;
};

class StartRoadCompanion : public ::testing::Test {
 protected:
  StartRoadCompanion()
      : folders(platform::KnownFolders::Env{{"HOME", temp.path().string()}}),
        services(std::make_shared<RoadServices>(temp.path(), agents, seen)),
        app(command_test::make_app()) {
    cc::CompanionCore::Options options;
    options.services = services;
    options.folders = &folders;
    options.read_token = [](const shell::App&) -> std::expected<std::optional<std::string>, std::string> {
      return std::optional<std::string>("tok-1");
    };
    core = std::make_shared<cc::CompanionCore>(std::move(options));
    app.manage(core);
  }

  ~StartRoadCompanion() override {
    auto stopped = app.invoke("main", "companion_stop", json::object());
    stopped.wait_for(20s);
    base::async::default_runtime().block_on([](cc::CompanionHandleSlot& slot) -> asio::awaitable<void> {
      auto locking = slot.mutex.lock();
      auto guard = co_await std::move(locking);
      slot.app.reset();
    }(*core->handle));
  }

  std::shared_ptr<peers::WsConnection> connect() {
    auto f = app.invoke("main", "companion_start", json{{"token", "tok-1"}, {"apiUrl", server.http_url("")}});
    EXPECT_EQ(f.wait_for(40s), std::future_status::ready);
    auto conn = server.wait_for_connection();
    EXPECT_EQ(conn->wait_for_json()["type"], "companion.connected");
    // A service without terminal receipts: terminal frames go out as they come.
    conn->send_json(json{{"type", "companion.capabilities"}, {"data", {{"capabilities", json::array()}}}});
    return conn;
  }

  // The execution frames the service receives for `execution_id`, until one of type `last`.
  std::vector<json> execution_frames(peers::WsConnection& conn, const std::string& execution_id, std::string_view last) {
    std::vector<json> out;
    for (;;) {
      json frame = conn.wait_for_json(30s);
      if (!frame.contains("data") || !frame["data"].is_object() || frame["data"].value("execution_id", "") != execution_id)
        continue;
      out.push_back(frame);
      if (frame["type"] == last || frame["type"] == "execution.failed") return out;
    }
  }

  json start_frame(std::string adapter, std::string execution_id) {
    return json{{"type", "execution.start"},
                {"data",
                 {{"execution_id", std::move(execution_id)},
                  {"adapter_type", std::move(adapter)},
                  {"agent_key", "builder"},
                  {"project_id", "proj-1"},
                  {"runtime_storage_key", kE2eStorageKey},
                  {"cwd", temp.path().string()},
                  {"prompt", "hello from the service"}}}};
  }

  static std::vector<std::string> types(const std::vector<json>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f["type"]);
    return out;
  }

  peers::TempDir temp;
  peers::NodeAgents agents;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  platform::KnownFolders folders;
  std::shared_ptr<RoadServices> services;
  shell::App app;
  std::shared_ptr<cc::CompanionCore> core;
  peers::LogCapture logs;
  peers::TestServer server;
};

TEST_F(StartRoadCompanion, ServiceStartRunsTheBridgeAndDeliversTheFirstPromptToEachKind) {
  auto conn = connect();

  // Claude Code over stdio: no status frame; the prompt reaches the fake agent as a user line.
  conn->send_json(start_frame("claude_cli", "exec-claude"));
  auto claude = execution_frames(*conn, "exec-claude", "execution.prompt_delivered");
  ASSERT_EQ(types(claude), (std::vector<std::string>{"execution.accepted", "execution.prompt_delivered"}))
      << claude.back().dump();
  base::async::default_runtime().block_on(seen->reader_done.wait());
  auto prompts = agents.records("claude", "prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["content"], "hello from the service");
  auto started = agents.records("claude", "start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["env"]["KORVEL_EXECUTION_ID"], "exec-claude");
  EXPECT_EQ(started[0]["env"]["KORVEL_AGENT_KEY"], "builder");
  EXPECT_EQ(started[0]["env"]["KORVEL_API_KEY"], "agent-secret-1");
  EXPECT_EQ(started[0]["cwd"], temp.path().string());
  EXPECT_EQ(services->tokens->minted, 1);

  // The Codex app server: running before accepted, the thread started on the port it listens on.
  auto codex_start = start_frame("codex_cli", "exec-codex");
  codex_start["data"]["runtime_storage_key"] = "1b2c3d4e-5f60-4718-8293-a4b5c6d7e8f9";
  conn->send_json(codex_start);
  auto codex = execution_frames(*conn, "exec-codex", "execution.prompt_delivered");
  ASSERT_EQ(types(codex), (std::vector<std::string>{"execution.status", "execution.accepted",
                                                    "execution.prompt_delivered"}))
      << codex.back().dump();
  EXPECT_EQ(codex[0]["data"]["status"], "running");
  EXPECT_EQ(codex[1]["data"]["resume_fallback"], false);
  auto listening = agents.records("codex", "listening");
  ASSERT_EQ(listening.size(), 1u);
  ASSERT_EQ(seen->threads.size(), 1u);
  EXPECT_EQ(seen->threads[0].port, listening[0]["port"]);

  // The OpenCode server: healthy behind its credentials, which never travel in an address.
  auto opencode_start = start_frame("opencode_cli", "exec-opencode");
  opencode_start["data"]["runtime_storage_key"] = "2c3d4e5f-6071-4829-93a4-b5c6d7e8f9a0";
  conn->send_json(opencode_start);
  auto opencode = execution_frames(*conn, "exec-opencode", "execution.prompt_delivered");
  ASSERT_EQ(types(opencode), (std::vector<std::string>{"execution.status", "execution.accepted",
                                                       "execution.prompt_delivered"}))
      << opencode.back().dump();
  ASSERT_EQ(seen->endpoints.size(), 1u);
  EXPECT_EQ(seen->endpoints[0].base_url.find('@'), std::string::npos);
  EXPECT_TRUE(agents.records("opencode", "violation").empty());
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find("agent-secret"), std::string::npos) << r.message;
  }
  EXPECT_EQ(seen->prompts.size(), 3u);
}

// The product's transports against the fake agents: each kind's first turn runs to its result,
// then a follow-up of the same session goes into the live runtime (no second agent program) and
// runs to its own result. Every execution gets exactly one terminal frame.
TEST_F(StartRoadCompanion, FollowUpRunsInTheLiveRuntimeOfEachKind) {
  services->real_transports = true;
  auto conn = connect();
  std::map<std::string, int> terminal;
  auto run = [&](json frame, const std::string& id) {
    conn->send_json(frame);
    std::vector<std::string> seen_types;
    json last;
    for (;;) {
      json f = conn->wait_for_json(30s);
      if (!f.contains("data") || !f["data"].is_object() || f["data"].value("execution_id", "") != id) continue;
      seen_types.push_back(f["type"]);
      if (f["type"] == "execution.completed" || f["type"] == "execution.failed") {
        ++terminal[id];
        last = f;
        break;
      }
    }
    EXPECT_EQ(last["type"], "execution.completed") << last.dump();
    EXPECT_NE(std::find(seen_types.begin(), seen_types.end(), "execution.accepted"), seen_types.end());
    EXPECT_NE(std::find(seen_types.begin(), seen_types.end(), "execution.prompt_delivered"), seen_types.end());
    return last;
  };
  for (const AgentKind& k : kAgentKinds) {
    SCOPED_TRACE(k.adapter);
    const std::string first_id = std::string("first-") + k.program;
    json first = start_frame(k.adapter, first_id);
    first["data"]["runtime_storage_key"] = k.storage_key;
    // The service names a new Claude Code session itself; the server kinds name theirs.
    if (std::string(k.adapter) == "claude_cli") first["data"]["cli_session_id"] = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d";
    json done = run(first, first_id);
    const std::string session = done["data"].value("cli_session_id", "");
    ASSERT_FALSE(session.empty()) << done.dump();

    const std::string next_id = std::string("next-") + k.program;
    json next = start_frame(k.adapter, next_id);
    next["data"]["runtime_storage_key"] = k.storage_key;
    next["data"]["resume"] = true;
    next["data"]["cli_session_id"] = session;
    next["data"]["prompt"] = "and one more thing";
    run(next, next_id);
    EXPECT_EQ(agents.records(k.program, "start").size(), 1u);  // the same agent program took both
    auto prompts = agents.records(k.program, "prompt");
    ASSERT_EQ(prompts.size(), 2u);
  }
  for (const auto& [id, n] : terminal) EXPECT_EQ(n, 1) << id;
}

// A resumed Claude Code conversation that the agent no longer has: the first run reports the
// stale session, the execution starts again with a fresh conversation, and that run's result is
// the execution's one terminal frame.
TEST_F(StartRoadCompanion, StaleClaudeSessionIsRetriedFresh) {
  namespace sessions = peers::claude_sessions;
  const std::string refusal = std::string("No conversation found with session ID: ") + sessions::kSessionId;
  const json stale_steps =
      json::array({sessions::wait_user_step()[0], json{{"stdout_json", sessions::system_init_line()}},
                   json{{"stdout_json", sessions::error_result_line(refusal)}}});
  json fresh_steps = sessions::wait_user_step();
  for (const auto& step : sessions::text_turn_steps()) fresh_steps.push_back(step);
  fresh_steps.push_back(json{{"wait_for", "no such line"}});  // alive until its input ends
  // The resumed run (its session given either as "--resume <id>" or "--resume=<id>") is stale.
  json stale_cases = json::array();
  for (const json& flag : {json::array({"--resume"}), json::array({std::string("--resume=") + sessions::kSessionId})})
    stale_cases.push_back(json{{"args_contain", flag}, {"steps", stale_steps}, {"exit_code", 1}});
  peers::FakeAgents fakes;
  fakes.add("claude", json{{"steps", fresh_steps}, {"eof_exit_code", 0}, {"cases", stale_cases}});
  services->agent_dir = fakes.dir();
  services->real_transports = true;
  auto conn = connect();

  json start = start_frame("claude_cli", "exec-stale");
  start["data"]["resume"] = true;
  start["data"]["cli_session_id"] = sessions::kSessionId;
  conn->send_json(start);
  std::vector<std::string> seen_types;
  json terminal;
  for (;;) {
    json f = conn->wait_for_json(30s);
    if (!f.contains("data") || !f["data"].is_object() || f["data"].value("execution_id", "") != "exec-stale") continue;
    seen_types.push_back(f["type"]);
    if (f["type"] == "execution.completed" || f["type"] == "execution.failed") {
      terminal = f;
      break;
    }
  }
  ASSERT_EQ(terminal["type"], "execution.completed") << terminal.dump();
  EXPECT_EQ(std::count(seen_types.begin(), seen_types.end(), "execution.accepted"), 2);
  EXPECT_EQ(std::count(seen_types.begin(), seen_types.end(), "execution.prompt_delivered"), 2);
  EXPECT_NE(std::find(seen_types.begin(), seen_types.end(), "stream.event"), seen_types.end());
  auto runs = fakes.runs("claude");
  ASSERT_EQ(runs.size(), 2u);
  auto resumes = [](const peers::FakeRun& run) {
    return std::any_of(run.argv.begin(), run.argv.end(),
                       [](const std::string& a) { return a.starts_with("--resume"); });
  };
  EXPECT_TRUE(resumes(runs[0]));
  EXPECT_FALSE(resumes(runs[1]));
  ASSERT_EQ(runs[1].stdin_lines.size(), 1u);  // the same prompt, delivered to the fresh run
  EXPECT_EQ(json::parse(runs[1].stdin_lines[0])["message"]["content"],
            json::parse(runs[0].stdin_lines[0])["message"]["content"]);
  // Nothing more arrives for the execution: no second terminal frame.
  for (;;) {
    json f;
    try {
      f = conn->wait_for_json(500ms);
    } catch (const peers::WaitTimeout&) {
      break;
    }
    if (f.contains("data") && f["data"].is_object() && f["data"].value("execution_id", "") == "exec-stale") {
      EXPECT_NE(f["type"], "execution.completed") << f.dump();
      EXPECT_NE(f["type"], "execution.failed") << f.dump();
    }
  }
}

// A Codex execution from the service against the app-server double: the first turn runs, a
// follow-up of the same thread is steered into it, both end with the turn (one terminal frame
// each), the next follow-up starts a turn of its own, and its cancel interrupts the turn and
// closes the runtime.
// The product's transports, with the Codex thread on the double (the launched agent only holds
// the runtime).
void run_codex_on(RoadServices& services, const peers::CodexAppServer& codex) {
  services.real_transports = true;
  services.adjust_road = [url = codex.url(), port = codex.port()](cc::cli_runner::start_road::StartRoadOptions& road) {
    auto start = road.transports.start_codex_thread;
    road.transports.start_codex_thread = [start, url, port](cc::cli_runner::CodexThreadRequest request) {
      request.url = url;
      request.port = port;
      return start(std::move(request));
    };
  };
}

TEST_F(StartRoadCompanion, CodexFollowUpIsSteeredIntoTheRunningTurn) {
  peers::CodexAppServer codex;
  run_codex_on(*services, codex);
  auto conn = connect();
  std::vector<json> seen_frames;
  // Frames of `id` until one of type `last` (collecting every execution frame on the way).
  auto frames_until = [&](const std::string& id, std::string_view last) {
    std::vector<json> out;
    for (;;) {
      json f = conn->wait_for_json(30s);
      if (!f.contains("data") || !f["data"].is_object() || !f["data"].contains("execution_id")) continue;
      seen_frames.push_back(f);
      if (f["data"]["execution_id"] != id) continue;
      out.push_back(f);
      if (f["type"] == last) return out;
    }
  };
  auto start = [&](const std::string& id, const std::string& prompt, const std::string& session) {
    json frame = start_frame("codex_cli", id);
    frame["data"]["runtime_storage_key"] = "6b7c8d9e-0f1a-4b2c-8d3e-4f5a6b7c8d9e";
    frame["data"]["prompt"] = prompt;
    if (!session.empty()) {
      frame["data"]["resume"] = true;
      frame["data"]["cli_session_id"] = session;
    }
    conn->send_json(frame);
  };
  auto note = [&](const char* method, json params) {
    codex.send(json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
  };

  start("first", "hello from the service", "");
  auto first = frames_until("first", "execution.prompt_delivered");
  ASSERT_EQ(types(first), (std::vector<std::string>{"execution.status", "execution.accepted",
                                                    "execution.prompt_delivered"}));
  const json turn_start = codex.wait_for_request("turn/start");
  EXPECT_EQ(turn_start["params"]["threadId"], "thread-1");
  const std::string first_turn = codex.last_turn_id();

  start("steered", "and one more thing", "thread-1");
  auto steered = frames_until("steered", "execution.prompt_delivered");
  ASSERT_EQ(types(steered), (std::vector<std::string>{"execution.accepted", "execution.prompt_delivered"}));
  EXPECT_EQ(steered[1]["data"]["steered_into_execution_id"], "first");
  EXPECT_EQ(steered[1]["data"]["cli_session_id"], "thread-1");
  const json steer = codex.wait_for_request("turn/steer");
  EXPECT_EQ(steer["params"], (json{{"expectedTurnId", first_turn},
                                   {"input", {{{"text", "and one more thing"}, {"text_elements", json::array()},
                                               {"type", "text"}}}},
                                   {"threadId", "thread-1"}}));

  note("item/completed", {{"threadId", "thread-1"}, {"item", {{"type", "agentMessage"}, {"id", "m"}, {"text", "Both done"}}}});
  note("turn/completed", {{"threadId", "thread-1"}, {"turn", {{"id", first_turn}, {"status", "completed"}}}});
  auto first_end = frames_until("first", "execution.completed");
  auto steered_end = frames_until("steered", "execution.completed");
  ASSERT_EQ(steered_end.size(), 1u);
  EXPECT_EQ(steered_end[0]["data"]["usage"], json::object());
  EXPECT_EQ(steered_end[0]["data"]["cost_usd"], 0.0);
  EXPECT_EQ(steered_end[0]["data"]["cli_session_id"], first_end.back()["data"]["cli_session_id"]);

  // The runtime is idle again: the next follow-up is a turn of its own.
  start("third", "a new question", "thread-1");
  auto third = frames_until("third", "execution.prompt_delivered");
  ASSERT_EQ(types(third), (std::vector<std::string>{"execution.accepted", "execution.prompt_delivered"}));
  EXPECT_FALSE(third[1]["data"].contains("steered_into_execution_id"));
  codex.wait_for_request("turn/start");
  const std::string third_turn = codex.last_turn_id();
  EXPECT_NE(third_turn, first_turn);

  conn->send_json(json{{"type", "execution.cancel"}, {"data", {{"execution_id", "third"}}}});
  const json interrupt = codex.wait_for_request("turn/interrupt");
  EXPECT_EQ(interrupt["params"], (json{{"threadId", "thread-1"}, {"turnId", third_turn}}));
  auto third_end = frames_until("third", "execution.failed");
  EXPECT_EQ(third_end.back()["data"]["error_kind"], "cancelled") << third_end.back().dump();

  // Nothing more arrives for these executions; each had exactly one terminal frame.
  for (;;) {
    json f;
    try {
      f = conn->wait_for_json(500ms);
    } catch (const peers::WaitTimeout&) {
      break;
    }
    if (f.contains("data") && f["data"].is_object() && f["data"].contains("execution_id")) seen_frames.push_back(f);
  }
  std::map<std::string, int> terminal;
  for (const auto& f : seen_frames)
    if (f["type"] == "execution.completed" || f["type"] == "execution.failed") ++terminal[f["data"]["execution_id"]];
  EXPECT_EQ(terminal, (std::map<std::string, int>{{"first", 1}, {"steered", 1}, {"third", 1}}));
}

// A control for a Codex child whose parent no runtime holds: the parent conversation is started
// again as a warm runtime from the service's recovery context, the child is found under it, and
// the control reaches the child.
TEST_F(StartRoadCompanion, AChildControlRecoversItsParentConversationFirst) {
  peers::CodexAppServer codex;
  codex.add_child_thread("c1", "thread-1");
  run_codex_on(*services, codex);
  auto conn = connect();
  auto runner = services->runner.lock();
  ASSERT_TRUE(runner);
  auto controls = std::make_shared<cc::cli_runner::native_controls::NativeControlServices>();
  controls->recover_native_parent = &cc::cli_runner::native_parent_recovery::recover_native_parent;
  controls->recover_codex_child = &cc::cli_runner::codex_transport::control_delivery::recover_child;
  controls->deliver_codex = [](std::shared_ptr<cc::cli_runner::RuntimeTransport> transport, json request,
                               std::string child, std::string action, std::string prompt, std::vector<json> images) {
    return cc::cli_runner::codex_transport::control_delivery::deliver(std::move(transport), std::move(request),
                                                                      std::move(child), std::move(action),
                                                                      std::move(prompt), std::move(images));
  };
  const json context = {{"is_prewarm", true},
                        {"prewarm_resume", true},
                        {"resume", true},
                        {"execution_id", "prewarm-parent"},
                        {"adapter_type", "codex_cli"},
                        {"agent_key", "builder"},
                        {"model", "gpt-test"},
                        {"cli_session_id", "thread-1"},
                        {"runtime_session_id", "8d9e0f1a-2b3c-4d4e-9f5a-6b7c8d9e0f1a"},
                        {"runtime_storage_key", "7c8d9e0f-1a2b-4c3d-8e4f-5a6b7c8d9e0f"},
                        {"conversation_id", "conv-1"},
                        {"project_id", "proj-1"},
                        {"companion_install_id", "install-1"},
                        {"cwd", temp.path().string()},
                        {"prompt", ""}};
  const json request = {{"request_id", "r1"},
                        {"provider", "codex"},
                        {"action", "instruct"},
                        {"instruction", "look at the failing test"},
                        {"native_id", "c1"},
                        {"parent_native_id", "thread-1"},
                        {"child_parent_native_id", "thread-1"},
                        {"parent_execution_id", "exec-parent"},
                        {"parent_recovery_context", context}};
  auto controlled = base::async::default_runtime().block_on(
      cc::cli_runner::native_controls::run_native_control(runner, controls, request));
  ASSERT_TRUE(controlled) << controlled.error();
  EXPECT_EQ(*controlled, json::parse(R"({"changed":true,"native_id":"c1","status":"accepted"})"));
  // The parent thread was resumed, not started anew; the instruction went to the child.
  EXPECT_EQ(codex.wait_for_request("thread/resume")["params"]["threadId"], "thread-1");
  json turn = codex.wait_for_request("turn/start");
  EXPECT_EQ(turn["params"]["threadId"], "c1");
  EXPECT_EQ(turn["params"]["input"][0]["text"], "look at the failing test");
  EXPECT_EQ(agents.records("codex", "start").size(), 1u);
}

}  // namespace start_road_companion_test

namespace start_road_companion_test {

// A one-pixel PNG, as base64.
constexpr const char* kDotPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

// The image parts each agent kind got, in the form its protocol takes.
std::vector<std::string> delivered_images(const std::string& program, const json& prompt) {
  std::vector<std::string> urls;
  if (program == "claude") {
    for (const auto& part : prompt["content"])
      if (part["type"] == "image")
        urls.push_back("data:" + part["source"]["media_type"].get<std::string>() + ";base64," +
                       part["source"]["data"].get<std::string>());
  } else if (program == "codex") {
    for (const auto& item : prompt["input"])
      if (item["type"] == "image") urls.push_back(item["url"]);
  } else {
    for (const auto& part : prompt["body"]["parts"])
      if (part["type"] == "file" && part["mime"] == "image/png") urls.push_back(part["url"]);
  }
  return urls;
}

// A start with an inline image and a follow-up with an image the service serves: each agent kind
// gets both images (Claude Code as image content blocks, Codex as image input items, OpenCode as
// file parts), the prompt text after them, and the download carried the account's bearer.
TEST_F(StartRoadCompanion, ImagesOfStartsAndFollowUpsReachEachKind) {
  std::atomic<int> downloads{0};
  server.set_http_handler([&](const peers::HttpRequest& r) {
    if (r.target == "/media/dot.png" && r.header("authorization") == std::optional<std::string>("Bearer tok-1")) {
      ++downloads;
      peers::HttpResponse res;
      const auto bytes = *base::text::base64_decode(kDotPng);
      res.body.assign(bytes.begin(), bytes.end());
      return res;
    }
    return peers::HttpResponse::text("no", 404);
  });
  services->real_transports = true;
  auto conn = connect();
  auto run = [&](json frame, const std::string& id) {
    conn->send_json(frame);
    for (;;) {
      json f = conn->wait_for_json(30s);
      if (!f.contains("data") || !f["data"].is_object() || f["data"].value("execution_id", "") != id) continue;
      if (f["type"] == "execution.completed" || f["type"] == "execution.failed") return f;
    }
  };
  const std::string dot_url = std::string("data:image/png;base64,") + kDotPng;
  for (const AgentKind& k : kAgentKinds) {
    SCOPED_TRACE(k.adapter);
    const std::string first_id = std::string("img-first-") + k.program;
    json first = start_frame(k.adapter, first_id);
    first["data"]["runtime_storage_key"] = k.storage_key;
    first["data"]["prompt"] = "what is in this picture";
    first["data"]["images"] = json::array({{{"data_url", dot_url}, {"original_filename", "dot.png"}}});
    if (std::string(k.adapter) == "claude_cli") first["data"]["cli_session_id"] = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d";
    json done = run(first, first_id);
    ASSERT_EQ(done["type"], "execution.completed") << done.dump();

    const std::string next_id = std::string("img-next-") + k.program;
    json next = start_frame(k.adapter, next_id);
    next["data"]["runtime_storage_key"] = k.storage_key;
    next["data"]["resume"] = true;
    next["data"]["cli_session_id"] = done["data"].value("cli_session_id", "");
    next["data"]["prompt"] = "and this one";
    next["data"]["images"] = json::array({{{"url", "/media/dot.png"}, {"content_type", "image/png"}}});
    json again = run(next, next_id);
    if (again["type"] != "execution.completed")
      for (const auto& r : logs.records()) std::cerr << r.target << ": " << r.message << "\n";
    ASSERT_EQ(again["type"], "execution.completed") << again.dump();

    auto prompts = agents.records(k.program, "prompt");
    ASSERT_EQ(prompts.size(), 2u);
    for (const auto& p : prompts) EXPECT_EQ(delivered_images(k.program, p), (std::vector<std::string>{dot_url})) << p.dump();
    EXPECT_NE(prompts[0].dump().find("what is in this picture"), std::string::npos);
  }
  EXPECT_EQ(downloads.load(), 3);
}

}  // namespace start_road_companion_test
