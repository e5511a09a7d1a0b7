#include "app_lib/companion_core/adapter_bridge.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/test_loop.hpp"
#include "base/json/text.hpp"
#include "app_lib/companion_core/event_receiver/held_address.hpp"
#include "app_lib/companion_core/adapter_bridge_environment.hpp"
#include "app_lib/companion_core/adapter_bridge_memory.hpp"
#include "app_lib/companion_core/adapter_bridge_storage.hpp"
#include "app_lib/companion_core/cli_runner/cli_login_env.hpp"
#include "app_lib/companion_core/event_receiver/token.hpp"
#include "peers/fake_agent.hpp"
#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"
#include "peers/test_server.hpp"
#include "peers/wait.hpp"

namespace {

namespace ab = app_lib::companion_core::adapter_bridge;
namespace cli_login_env = app_lib::companion_core::cli_runner::cli_login_env;
namespace storage = app_lib::companion_core::adapter_bridge_storage;
namespace asio = boost::asio;
using Value = nlohmann::json;
using base::log::Level;

constexpr std::string_view kTarget = "app_lib::companion_core::adapter_bridge";

// A token client that records what the preparation asks of it.
struct FakeTokens : ab::AgentTokenService {
  std::optional<std::string> mint_error;
  int minted = 0;
  std::vector<std::string> revoked;
  asio::awaitable<std::expected<ab::MintedAgentToken, std::string>> mint_agent_token() override {
    if (mint_error) co_return std::unexpected(*mint_error);
    ++minted;
    co_return ab::MintedAgentToken{"tok-id-" + std::to_string(minted), "agent-secret-" + std::to_string(minted)};
  }
  void revoke_in_background(std::string id) override { revoked.push_back(std::move(id)); }
  void refill_spare_in_background() override { ++refills; }
  int refills = 0;
};

// The application's saved logins: one Claude login "work" with its folder under `root`.
struct SavedLogins : cli_login_env::LoginFolders {
  std::filesystem::path root = "/home/u/.korvel-logins";
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return root; }
  std::expected<std::filesystem::path, std::string> login_config_dir(const std::filesystem::path& app_data,
                                                                     std::string_view adapter_type,
                                                                     std::string_view login_id) const override {
    if (adapter_type != "claude_cli" || login_id != "work") return std::unexpected(std::string("no such login"));
    return app_data / "work";
  }
};

// Script steps of the fake bridge.
Value answer(Value result) {
  return Value{{"stdout_json", {{"id", "{{json:/id}}"}, {"ok", true}, {"result", std::move(result)}}}};
}
Value serve(Value per_request) {
  Value steps = Value::array({Value{{"read_line", Value::object()}}});
  for (auto& s : per_request) steps.push_back(s);
  return Value{{"repeat", steps}};
}
const Value kSignatureResult = {{"mcp_hash", "{{json:/method}}-hash"}};
Value prepared_result() {
  return Value{{"args", {"agent", "--go"}}, {"env", {{"K", "v"}}}, {"mcp_hash", "ph"}, {"context", {{"c", 1}}}};
}

class AdapterBridge : public ::testing::Test {
 protected:
  base::async::TestLoop loop;
  peers::FakeAgents agents;
  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
  ab::CompanionResources res;
  // A receiver of this process serves the port the runs are given.
  app_lib::companion_core::event_receiver::HeldPort held_port{30680};

  AdapterBridge() {
    res.bridge_script = "/nonexistent/mcp-servers/adapter-bridge/dist/index.js";
    res.skills_dir = "/res/skills";
    res.mcp_servers_dir = "/res/mcp-servers";
    res.opencode_program = "/res/opencode";
    res.search_path = "/res/node/bin:/usr/bin:/bin";
    res.api_url = "https://api.example.test";
    res.account_token = "account-secret";
    res.event_receiver_port = 30680;
    res.agent_tokens = tokens;
    res.clock = &loop.clock();
  }
  ~AdapterBridge() override { loop.run(ab::stop_bridge(res)); }

  // Installs the fake Node program: `persistent` steps for "--stdio-server", `one_shot` for the
  // one-shot flags.
  void install(Value persistent, Value one_shot = Value::array({Value{{"exit", 9}}}),
               Value record_env = Value::array()) {
    Value script = {{"record_env", record_env},
                    {"cases",
                     {{{"args_contain", {"--stdio-server"}}, {"steps", std::move(persistent)}},
                      {{"args_contain", {"--prepare"}}, {"steps", one_shot}},
                      {{"args_contain", {"--signature"}}, {"steps", one_shot}}}},
                    {"steps", Value::array()}};
    if (res.node_executable.empty() || res.node_executable.filename() != "node") {
      res.node_executable = agents.add("node", script);
    } else {
      agents.set_script("node", script);
    }
  }

  // Waits until the fake bridge's run `index` has read a line (so it has surely started).
  void await_read(std::size_t index) {
    auto deadline = std::chrono::steady_clock::now() + peers::kWaitTimeout;
    for (;;) {
      auto all = runs();
      if (all.size() > index && !all[index].stdin_lines.empty()) return;
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the bridge read nothing");
      loop.io().restart();
      loop.io().run_one_for(std::chrono::milliseconds(10));
    }
  }

  std::vector<peers::FakeRun> runs() const { return agents.runs("node"); }

  template <class T>
  T finish(base::async::TestTask<T>& task) {
    // Real events only (children and pipes); the manual clock is moved by the test.
    auto deadline = std::chrono::steady_clock::now() + peers::kWaitTimeout;
    while (!task.done() && std::chrono::steady_clock::now() < deadline) {
      loop.io().restart();
      loop.io().run_one_for(std::chrono::milliseconds(100));
    }
    loop.drain();
    if (!task.done()) throw std::runtime_error("task did not finish");
    return task.get();
  }

  std::expected<std::string, std::string> sign(Value context = Value::object()) {
    return loop.run(ab::signature(std::move(context), res));
  }
};

TEST_F(AdapterBridge, PersistentRoundTripNumbersRequestsOnOneChild) {
  install(Value::array({serve(Value::array({answer(kSignatureResult)}))}));
  peers::LogCapture logs;
  auto first = sign(Value{{"b", 1}, {"a", 2}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "signature-hash");
  ASSERT_TRUE(sign());

  auto all = runs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].argv.at(1), res.bridge_script.string());
  EXPECT_EQ(all[0].argv.at(2), "--stdio-server");
  ASSERT_EQ(all[0].stdin_lines.size(), 2u);
  const std::string& line = all[0].stdin_lines[0];
  EXPECT_EQ(line.rfind(R"({"id":"1","method":"signature","params":{"context":{"a":2,"b":1},"config":{)", 0), 0u)
      << line;
  Value config = Value::parse(line)["params"]["config"];
  EXPECT_EQ(config["api_token"], "account-secret");
  EXPECT_EQ(config["event_token"], app_lib::companion_core::event_receiver::execution_token(""));
  EXPECT_EQ(Value::parse(all[0].stdin_lines[1])["id"], "2");
  for (const auto& l : logs.records()) EXPECT_NE(l.level, Level::Warn) << l.message;
}

TEST_F(AdapterBridge, ParamsCarryTheConfigInOrderWithNullsPresent) {
  Value params = Value::parse(base::json::dump(loop.run(ab::build_bridge_params(Value::array({1}), "t", res))));
  const std::string text = base::json::dump(loop.run(ab::build_bridge_params(Value::array({1}), "t", res)));
  EXPECT_EQ(text.rfind(R"({"context":[1],"config":{"api_url":"https://api.example.test","api_token":"t",)"
                       R"("event_receiver_port":30680,"event_token":")",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(R"("default_browser":null,"browser_lane":"yours","screen_recordings_directory":null}})"),
            std::string::npos)
      << text;
  EXPECT_EQ(ab::kCompactionPrompt.size(), 338u);
  EXPECT_EQ(params["config"]["compaction_prompt"], std::string(ab::kCompactionPrompt));

  res.neighbours.default_browser = []() -> asio::awaitable<std::optional<std::string>> { co_return "firefox"; };
  res.neighbours.browser_lane = []() -> asio::awaitable<std::string> { co_return "korvel"; };
  res.neighbours.screen_recordings_directory = [] { return std::optional<std::filesystem::path>("/rec"); };
  Value filled = Value::parse(base::json::dump(loop.run(ab::build_bridge_params(nullptr, "t", res))));
  EXPECT_EQ(filled["config"]["default_browser"], "firefox");
  EXPECT_EQ(filled["config"]["browser_lane"], "korvel");
  EXPECT_EQ(filled["config"]["screen_recordings_directory"], "/rec");
  EXPECT_EQ(filled["config"]["skills_dir"], "/res/skills");
}

// A run is given its own execution's token, and the receiver's port only while a receiver of this
// program holds it: a port someone else holds is never named to an agent.
TEST_F(AdapterBridge, ParamsNameOnlyAHeldReceiverAndTheExecutionsOwnToken) {
  namespace er = app_lib::companion_core::event_receiver;
  const Value context = {{"execution_id", "exec-7"}};
  Value params = Value::parse(base::json::dump(loop.run(ab::build_bridge_params(context, "t", res))));
  EXPECT_EQ(params["config"]["event_receiver_port"], 30680);
  EXPECT_EQ(params["config"]["event_token"], er::execution_token("exec-7"));
  EXPECT_EQ(er::token_execution(params["config"]["event_token"].get<std::string>()), "exec-7");

  res.event_receiver_port = 30681;  // not held by this process
  params = Value::parse(base::json::dump(loop.run(ab::build_bridge_params(context, "t", res))));
  EXPECT_EQ(params["config"]["event_receiver_port"], nullptr);
}

TEST_F(AdapterBridge, RequestsPassTheSlotOneAtATime) {
  install(Value::array({serve(Value::array({answer({{"mcp_hash", "{{json:/id}}"}})}))}));
  ASSERT_TRUE(sign());  // the child is up
  auto held = res.bridge_lock.try_lock();
  ASSERT_TRUE(held);
  auto a = loop.spawn(ab::signature(Value::object(), res));
  auto b = loop.spawn(ab::signature(Value::object(), res));
  auto c = loop.spawn(ab::signature(Value::object(), res));
  EXPECT_EQ(res.bridge_lock.waiting(), 3u);
  EXPECT_EQ(runs().at(0).stdin_lines.size(), 1u);  // nothing written while the slot is held
  held->unlock();
  EXPECT_EQ(finish(a).value(), "2");
  EXPECT_EQ(finish(b).value(), "3");
  EXPECT_EQ(finish(c).value(), "4");
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(AdapterBridge, ExitedChildIsReplacedWithoutFallback) {
  install(Value::array({serve(Value::array({answer(kSignatureResult)}))}));
  ASSERT_TRUE(sign());
  auto pid = ab::bridge_pid(res);
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT), 0);  // dead, not reaped

  peers::LogCapture logs;
  auto again = sign();
  ASSERT_TRUE(again) << again.error();
  auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].argv.at(2), "--stdio-server");
  EXPECT_NE(ab::bridge_pid(res), pid);
  for (const auto& l : logs.records()) EXPECT_NE(l.level, Level::Warn) << l.message;
}

TEST_F(AdapterBridge, SilentChildTimesOutAfterFifteenSecondsAndFallsBack) {
  install(Value::array({Value{{"read_line", Value::object()}}, Value{{"hang", true}}}),
          Value::array({Value{{"read_line", Value::object()}}, Value{{"stdout", R"({"mcp_hash":"one-shot"})"}}}));
  peers::LogCapture logs;
  auto task = loop.spawn(ab::signature(Value::object(), res));
  await_read(0);
  loop.advance(std::chrono::nanoseconds(std::chrono::seconds(15)) - std::chrono::nanoseconds(1));
  EXPECT_FALSE(task.done());
  EXPECT_EQ(logs.count("adapter bridge persistent signature failed; falling back to one-shot: adapter bridge "
                       "persistent signature timed out (15s)"),
            0);
  loop.advance(std::chrono::nanoseconds(1));
  auto result = finish(task);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "one-shot");
  EXPECT_TRUE(logs.has(Level::Warn, kTarget,
                       "adapter bridge persistent signature failed; falling back to one-shot: adapter bridge "
                       "persistent signature timed out (15s)"));
  auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all[0].exit_code);  // the silent child was killed
  EXPECT_EQ(all[1].argv.at(2), "--signature");
  EXPECT_FALSE(ab::bridge_pid(res));  // slot emptied
}

TEST_F(AdapterBridge, MismatchedIdFallsBackAndNextRequestStartsAFreshChild) {
  install(Value::array({serve(Value::array({Value{{"stdout_json", {{"id", "99"}, {"ok", true}, {"result", kSignatureResult}}}}}))}),
          Value::array({Value{{"read_line", Value::object()}}, Value{{"stdout", R"({"mcp_hash":"fb"})"}}}));
  peers::LogCapture logs;
  EXPECT_EQ(sign().value(), "fb");
  EXPECT_TRUE(logs.has(Level::Warn, kTarget,
                       "adapter bridge persistent signature failed; falling back to one-shot: bridge response id "
                       "mismatch: expected 1, got 99"));
  EXPECT_EQ(sign().value(), "fb");
  auto all = runs();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].argv.at(2), "--stdio-server");
}

TEST_F(AdapterBridge, ErrorReportedByTheBridgeIsReturnedWithoutFallback) {
  install(Value::array({serve(Value::array(
      {Value{{"stdout_json", {{"id", "{{json:/id}}"}, {"ok", false}, {"error", {{"message", "no such agent"}, {"kind", "x"}}}}}}}))}));
  EXPECT_EQ(sign().error(), "no such agent");
  EXPECT_EQ(sign().error(), "no such agent");
  EXPECT_EQ(runs().size(), 1u);  // the same child, no one-shot run

  install(Value::array({serve(Value::array({Value{{"stdout_json", {{"id", "{{json:/id}}"}, {"ok", false}}}}}))}));
  loop.run(ab::stop_bridge(res));
  EXPECT_EQ(sign().error(), "adapter bridge error");
}

TEST_F(AdapterBridge, PersistentFailuresFallBackWithTheirTexts) {
  struct Case {
    Value reply_steps;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Value::array({answer(nullptr)}), "bridge response missing result"},
      {Value::array({Value{{"stdout_json", {{"id", "{{json:/id}}"}, {"ok", true}}}}}), "bridge response missing result"},
      {Value::array({answer({{"mcp_hash", 5}})}), "parse bridge result: invalid type: integer `5`, expected a string"},
      {Value::array({Value{{"stdout", R"({"id":"1","ok":true} {"x":1})"}}}),
       "parse bridge response: trailing characters at line 1 column 22 (raw: {\"id\":\"1\",\"ok\":true} {\"x\":1})"},
      {Value::array({Value{{"close_stdout", true}}, Value{{"hang", true}}}), "bridge stdout closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    loop.run(ab::stop_bridge(res));
    res.request_counter = 1;
    install(Value::array({serve(c.reply_steps)}),
            Value::array({Value{{"read_line", Value::object()}}, Value{{"stderr", "  oops  "}}, Value{{"exit", 2}}}));
    peers::LogCapture logs;
    auto result = sign();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "adapter bridge exit 2: oops");
    EXPECT_TRUE(logs.has(Level::Warn, kTarget,
                         "adapter bridge persistent signature failed; falling back to one-shot: " + c.text))
        << (logs.records().empty() ? "" : logs.records().front().message);
  }
}

TEST_F(AdapterBridge, ReplyWithCarriageReturnAndTrailingBlanksIsAccepted) {
  install(Value::array({serve(Value::array({Value{{"stdout", "{\"id\":\"{{json:/id}}\",\"ok\":true,\"result\":[\"h\"]}   \r"}}}))}));
  EXPECT_EQ(sign().value(), "h");
}

TEST_F(AdapterBridge, OneShotRunReadsParamsAndAnswersTheRecord) {
  install(Value::array({Value{{"exit", 1}}}),
          Value::array({Value{{"read_line", Value::object()}}, Value{{"stderr", "refused X for {{json:/config/api_token}}"}},
                        Value{{"stderr", "  "}}, Value{{"stdout", prepared_result().dump()}}}));
  peers::LogCapture logs;
  auto result = loop.run(ab::call_one_shot(res, "prepare", Value{{"k", "v"}}, "tok"));
  ASSERT_TRUE(result) << result.error();
  // What it said on standard error is logged as the persistent child's is.
  EXPECT_TRUE(logs.has(Level::Debug, kTarget, "[adapter bridge] refused X for [redacted]"));
  EXPECT_EQ(logs.count("[adapter bridge]   "), 0);
  EXPECT_EQ(std::get<ab::PreparedExecution>(*result).args.at(0), "agent");
  auto run = runs().at(0);
  EXPECT_EQ(run.argv.at(2), "--prepare");
  ASSERT_EQ(run.stdin_lines.size(), 1u);
  Value params = Value::parse(run.stdin_lines[0]);
  EXPECT_EQ(params["context"], Value({{"k", "v"}}));
  EXPECT_EQ(params["config"]["api_token"], "tok");
  EXPECT_EQ(run.exit_code, 0);
}

TEST_F(AdapterBridge, OneShotFailureTexts) {
  EXPECT_EQ(loop.run(ab::call_one_shot(res, "other", nullptr, "t")).error(), "unknown adapter bridge method: other");

  res.node_executable = agents.dir() / "missing-node";
  EXPECT_EQ(loop.run(ab::call_one_shot(res, "signature", nullptr, "t")).error(),
            "spawn adapter bridge: No such file or directory (os error 2)");

  // Unreadable output: the excerpt stops before a character that straddles byte 200.
  std::string out(199, 'a');
  out += "\xc3\xa9 tail";
  install(Value::array(), Value::array({Value{{"read_line", Value::object()}}, Value{{"stdout", out}, {"raw", true}}}));
  auto bad = loop.run(ab::call_one_shot(res, "signature", nullptr, "t"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("parse adapter bridge signature output: ", 0), 0u) << bad.error();
  EXPECT_NE(bad.error().find("(raw: " + std::string(199, 'a') + ")"), std::string::npos) << bad.error();

  // Killed by a signal: no exit code.
  install(Value::array(), Value::array({Value{{"read_line", Value::object()}}, Value{{"stderr", "bye"}}, Value{{"raise", 9}}}));
  EXPECT_EQ(loop.run(ab::call_one_shot(res, "signature", nullptr, "t")).error(), "adapter bridge exit -1: bye");
}

TEST_F(AdapterBridge, OneShotTimesOutAndEndsTheChild) {
  install(Value::array(), Value::array({Value{{"read_line", Value::object()}}, Value{{"hang", true}}}));
  auto task = loop.spawn(ab::call_one_shot(res, "prepare", nullptr, "t"));
  await_read(0);
  loop.advance(std::chrono::seconds(15));
  auto result = finish(task);
  EXPECT_EQ(result.error(), "adapter bridge prepare timed out (15s)");
  EXPECT_FALSE(runs().at(0).exit_code);
}

TEST_F(AdapterBridge, MissingProgramFailsBothWays) {
  res.node_executable = agents.dir() / "missing-node";
  peers::LogCapture logs;
  EXPECT_EQ(sign().error(), "spawn adapter bridge: No such file or directory (os error 2)");
  EXPECT_TRUE(logs.has(Level::Warn, kTarget,
                       "adapter bridge persistent signature failed; falling back to one-shot: spawn bridge: No such "
                       "file or directory (os error 2)"));
}

TEST_F(AdapterBridge, StderrLinesAreLoggedUnlessBlank) {
  install(Value::array({serve(Value::array({Value{{"stderr", "   "}}, Value{{"stderr", "  word  "}}, answer(kSignatureResult)}))}));
  peers::LogCapture logs;
  ASSERT_TRUE(sign());
  loop.run(ab::stop_bridge(res));  // ends the stream
  auto deadline = std::chrono::steady_clock::now() + peers::kWaitTimeout;
  while (logs.count("[adapter bridge]   word  ") == 0 && std::chrono::steady_clock::now() < deadline) {
    loop.io().restart();
    loop.io().run_one_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(logs.has(Level::Debug, kTarget, "[adapter bridge]   word  "));
  EXPECT_EQ(logs.count("[adapter bridge]    "), 0);
}

TEST_F(AdapterBridge, StopOnAnEmptySlotReturnsAtOnce) {
  auto task = loop.spawn(ab::stop_bridge(res));
  EXPECT_TRUE(task.done());
}

TEST_F(AdapterBridge, PrepareMintsAndHandsTheTokenToTheBridge) {
  install(Value::array({serve(Value::array({answer(prepared_result())}))}));
  auto prepared = loop.run(ab::prepare(Value{{"cli_config_dir", "/from/service"}, {"x", 1}}, res));
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->agent_token_id, "tok-id-1");
  EXPECT_EQ(prepared->prepared.mcp_hash, "ph");
  Value params = Value::parse(runs().at(0).stdin_lines.at(0))["params"];
  EXPECT_EQ(params["config"]["api_token"], "agent-secret-1");
  EXPECT_EQ(params["context"], Value({{"x", 1}}));  // the service's folder is dropped
  EXPECT_TRUE(tokens->revoked.empty());
}

TEST_F(AdapterBridge, PrepareRevokesTheTokenWhenTheBridgeFails) {
  install(Value::array({serve(Value::array(
      {Value{{"stdout_json", {{"id", "{{json:/id}}"}, {"ok", false}, {"error", {{"message", "bad"}, {"kind", "k"}}}}}}}))}));
  peers::LogCapture logs;
  EXPECT_EQ(loop.run(ab::prepare(Value::object(), res)).error(), "bad");
  EXPECT_EQ(tokens->revoked, std::vector<std::string>{"tok-id-1"});

  // A fallback warning never carries the run's token.
  install(Value::array({serve(Value::array({Value{{"stdout", "{\"id\":\"{{json:/id}}\",\"ok\":true,\"result\":\"{{line}}\"x"}}}))}));
  loop.run(ab::stop_bridge(res));
  EXPECT_FALSE(loop.run(ab::prepare(Value::object(), res)));
  EXPECT_EQ(tokens->revoked.size(), 2u);
  bool warned = false;
  for (const auto& l : logs.records()) {
    EXPECT_EQ(l.message.find("agent-secret"), std::string::npos) << l.message;
    warned = warned || l.level == Level::Warn;
  }
  EXPECT_TRUE(warned);
}

TEST_F(AdapterBridge, PrepareStopsBeforeTheBridgeWhenMintingOrLoginFails) {
  install(Value::array({serve(Value::array({answer(prepared_result())}))}));
  tokens->mint_error = "Korvel could not get a sign-in for this agent from its server, so the agent did not start. "
                       "Check your connection and try again.";
  EXPECT_EQ(loop.run(ab::prepare(Value::object(), res)).error(), *tokens->mint_error);
  tokens->mint_error.reset();

  // A project login on a companion without an application handle, a login that is not saved,
  // and a login id of the wrong type: never the user's default login, never the bridge.
  const std::string missing = "This project uses a Claude login that isn't set up on this computer.";
  const Value work = {{"cli_login_id", "work"}, {"adapter_type", "claude_cli"}};
  EXPECT_EQ(loop.run(ab::prepare(work, res)).error(), missing);
  EXPECT_EQ(sign(work).error(), missing);
  res.neighbours.login_folders = std::make_shared<SavedLogins>();
  EXPECT_EQ(sign(Value{{"cli_login_id", "home"}, {"adapter_type", "claude_cli"}}).error(), "no such login");
  EXPECT_EQ(loop.run(ab::prepare(Value{{"cli_login_id", 7}}, res)).error(), missing);
  EXPECT_EQ(tokens->minted, 0);
  EXPECT_TRUE(runs().empty());
}

TEST_F(AdapterBridge, ProjectLoginFolderReplacesTheServicesFolder) {
  install(Value::array({serve(Value::array({answer(prepared_result())}))}));
  res.neighbours.login_folders = std::make_shared<SavedLogins>();
  auto prepared = loop.run(ab::prepare(
      Value{{"cli_login_id", "work"}, {"adapter_type", "claude_cli"}, {"cli_config_dir", "/from/service"}}, res));
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(Value::parse(runs().at(0).stdin_lines.at(0))["params"]["context"]["cli_config_dir"],
            "/home/u/.korvel-logins/work");
}

// Bridge output may echo the request: the run token, the account token and the desktop token
// never reach a failure text or a log, not even in part where an excerpt is cut.
TEST_F(AdapterBridge, BridgeOutputIsRedactedBeforeItIsCutReturnedOrLogged) {
  const std::string echoed = "{{json:/config/api_token}} {{json:/config/event_token}} account-secret";
  install(Value::array({serve(Value::array({Value{{"stdout", std::string(190, 'x') + " {{json:/params/config/api_token}}"
                                                                  " {{json:/params/config/event_token}}"}}}))}),
          Value::array({Value{{"read_line", Value::object()}}, Value{{"stderr", "  " + echoed + "  "}},
                        Value{{"exit", 2}}}));
  peers::LogCapture logs;
  auto failed = loop.run(ab::prepare(Value::object(), res));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "adapter bridge exit 2: [redacted] [redacted] [redacted]");
  const std::string desktop = app_lib::companion_core::event_receiver::execution_token("");
  bool warned = false;
  for (const auto& l : logs.records()) {
    for (std::string_view secret : {std::string_view("agent-sec"), std::string_view("account-secret"),
                                    std::string_view(desktop).substr(0, 8)})
      EXPECT_EQ(l.message.find(secret), std::string::npos) << l.message;
    warned = warned || l.level == Level::Warn;
  }
  EXPECT_TRUE(warned);

  // The bridge's own error message and its unreadable one-shot output.
  install(Value::array({serve(Value::array({Value{{"stdout_json",
                                                   {{"id", "{{json:/id}}"},
                                                    {"ok", false},
                                                    {"error", {{"message", "refused {{json:/params/config/api_token}}"},
                                                               {"kind", "k"}}}}}}}))}));
  loop.run(ab::stop_bridge(res));
  EXPECT_EQ(sign().error(), "refused [redacted]");
  install(Value::array(), Value::array({Value{{"read_line", Value::object()}},
                                        Value{{"stdout", std::string(195, 'y') + "{{json:/config/api_token}}"}}}));
  auto unreadable = loop.run(ab::call_one_shot(res, "signature", nullptr, "run-token-123"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().find("run-t"), std::string::npos) << unreadable.error();
  EXPECT_NE(unreadable.error().find(std::string(195, 'y') + "[reda"), std::string::npos) << unreadable.error();
}

TEST_F(AdapterBridge, BridgeStderrLogIsRedacted) {
  install(Value::array({serve(Value::array({Value{{"stderr", "got {{json:/params/config/api_token}} and "
                                                              "{{json:/params/config/event_token}}"}},
                                            answer(kSignatureResult)}))}));
  peers::LogCapture logs;
  ASSERT_TRUE(sign());
  loop.run(ab::stop_bridge(res));  // ends the stream
  const std::string expected = "[adapter bridge] got [redacted] and [redacted]";
  auto deadline = std::chrono::steady_clock::now() + peers::kWaitTimeout;
  while (logs.count(expected) == 0 && std::chrono::steady_clock::now() < deadline) {
    loop.io().restart();
    loop.io().run_one_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(logs.has(Level::Debug, kTarget, expected));
}

// The stderr task reads on its own: a line the bridge wrote for a request may reach it after the
// request returned, and still carries no run token. Run tokens of older requests are remembered
// too, up to a bound.
TEST_F(AdapterBridge, StderrLineReadAfterTheRequestReturnedIsRedacted) {
  install(Value::array({serve(Value::array({answer(prepared_result()), Value{{"sleep_ms", 300}},
                                            Value{{"stderr", "late {{json:/params/config/api_token}}"}}}))}));
  peers::LogCapture logs;
  ASSERT_TRUE(loop.run(ab::prepare(Value::object(), res)));
  auto late_line = [&]() -> std::optional<std::string> {
    for (const auto& l : logs.records()) {
      if (l.message.starts_with("[adapter bridge] late")) return l.message;
    }
    return std::nullopt;
  };
  auto deadline = std::chrono::steady_clock::now() + peers::kWaitTimeout;
  while (!late_line() && std::chrono::steady_clock::now() < deadline) {
    loop.io().restart();
    loop.io().run_one_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(late_line(), "[adapter bridge] late [redacted]");

  auto set = std::make_shared<ab::SecretsInFlight>();
  for (std::size_t i = 0; i <= ab::SecretsInFlight::kRemembered; ++i) {
    ab::SecretsInFlight::Entry entry(set, "run-token-" + std::to_string(i));
  }
  auto remembered = set->snapshot();
  EXPECT_EQ(remembered.size(), ab::SecretsInFlight::kRemembered);
  EXPECT_EQ(std::count(remembered.begin(), remembered.end(), "run-token-0"), 0);
  EXPECT_EQ(std::count(remembered.begin(), remembered.end(), "run-token-1"), 1);
}

TEST_F(AdapterBridge, SignaturePassesANonObjectContextUnchanged) {
  install(Value::array({serve(Value::array({answer({{"mcp_hash", ""}})}))}));
  auto hash = sign(Value::array({"a", 1}));
  ASSERT_TRUE(hash) << hash.error();
  EXPECT_EQ(*hash, "");
  EXPECT_EQ(Value::parse(runs().at(0).stdin_lines.at(0))["params"]["context"], Value::array({"a", 1}));
  EXPECT_EQ(tokens->minted, 0);
}

// ---- the bridge's command and environment ----

TEST(AdapterBridgeEnvironment, ManagedVariablesYieldToOwnNonEmptyValues) {
  ab::CompanionResources res;
  res.node_executable = "/r/node";
  res.bridge_script = "/r/index.js";
  res.search_path = "/r/bin:/usr/bin";
  res.opencode_program = "/r/opencode";
  std::map<std::string, std::string> own = {{"A", "own"}, {"B", ""}, {"KORVEL_MANAGED_ENV_KEYS", "[\"stale\"]"}};
  res.own_env = [&](const std::string& name) -> std::optional<std::string> {
    auto it = own.find(name);
    if (it == own.end()) return std::nullopt;
    return it->second;
  };
  namespace env = app_lib::companion_core::adapter_bridge_environment;

  auto none = env::bridge_command(res, "--stdio-server");
  EXPECT_EQ(none.argv, (std::vector<std::string>{"/r/node", "/r/index.js", "--stdio-server"}));
  EXPECT_EQ(none.env_changes.at("PATH"), "/r/bin:/usr/bin");
  EXPECT_EQ(none.env_changes.at("KORVEL_STARTER_OPENCODE_BIN"), "/r/opencode");
  ASSERT_TRUE(none.env_changes.contains("KORVEL_MANAGED_ENV_KEYS"));
  EXPECT_EQ(none.env_changes.at("KORVEL_MANAGED_ENV_KEYS"), std::nullopt);  // removed

  res.set_managed_env(std::map<std::string, std::string>{});
  EXPECT_EQ(env::bridge_command(res, "--prepare").env_changes.at("KORVEL_MANAGED_ENV_KEYS"), "[]");

  res.set_managed_env(std::map<std::string, std::string>{{"A", "m1"}, {"B", "m2"}, {"C", "m3"}});
  auto managed = env::bridge_command(res, "--signature");
  EXPECT_FALSE(managed.env_changes.contains("A"));
  EXPECT_EQ(managed.env_changes.at("B"), "m2");
  EXPECT_EQ(managed.env_changes.at("C"), "m3");
  EXPECT_EQ(Value::parse(*managed.env_changes.at("KORVEL_MANAGED_ENV_KEYS")), Value::array({"B", "C"}));
}

TEST_F(AdapterBridge, BridgeChildSeesTheBuiltEnvironment) {
  ::setenv("KORVEL_MANAGED_ENV_KEYS", "[\"stale\"]", 1);
  install(Value::array({serve(Value::array({answer(kSignatureResult)}))}), Value::array(),
          Value::array({"KORVEL_MANAGED_ENV_KEYS", "KORVEL_STARTER_OPENCODE_BIN", "PATH", "KORVEL_TEST_MANAGED"}));
  res.search_path = agents.dir().string() + ":/usr/bin:/bin";
  ASSERT_TRUE(sign());
  Value seen = runs().at(0).env;
  EXPECT_TRUE(seen["KORVEL_MANAGED_ENV_KEYS"].is_null());
  EXPECT_EQ(seen["KORVEL_STARTER_OPENCODE_BIN"], "/res/opencode");
  EXPECT_EQ(seen["PATH"], res.search_path);

  res.set_managed_env(std::map<std::string, std::string>{{"KORVEL_TEST_MANAGED", "cred"}});
  loop.run(ab::stop_bridge(res));  // the router's reset: the next bridge gets the new values
  ASSERT_TRUE(sign());
  Value next = runs().at(1).env;
  EXPECT_EQ(next["KORVEL_TEST_MANAGED"], "cred");
  EXPECT_EQ(next["KORVEL_MANAGED_ENV_KEYS"], "[\"KORVEL_TEST_MANAGED\"]");
  ::unsetenv("KORVEL_MANAGED_ENV_KEYS");
}

// ---- resources ----

TEST(AdapterBridgeResources, BuiltFromTheResourceFolder) {
  EXPECT_EQ(ab::companion_resource_paths(std::unexpected(std::string("unknown path")), "u", "t", 30680).error(),
            "unknown path");
  auto tokens = std::make_shared<FakeTokens>();
  auto built = ab::companion_resource_paths(std::filesystem::path("/app"), "https://x", "tok", 4242, tokens);
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)->agent_tokens, tokens);
  EXPECT_EQ(tokens->refills, 1);  // the first spare is on its way
  const auto& r = **built;
  EXPECT_EQ(r.node_executable, "/app/resources/node-x86_64/bin/node");
  EXPECT_EQ(r.bridge_script, "/app/resources/mcp-servers/adapter-bridge/dist/index.js");
  EXPECT_EQ(r.skills_dir, "/app/resources/skills");
  EXPECT_EQ(r.mcp_servers_dir, "/app/resources/mcp-servers");
  EXPECT_EQ(r.search_path.rfind("/app/resources/node-x86_64/bin", 0), 0u);
  EXPECT_EQ(r.event_receiver_port, 4242);
  EXPECT_EQ(r.request_counter.load(), 1u);
  EXPECT_FALSE(r.managed_env());

  EXPECT_EQ(ab::child_search_path("/n", std::filesystem::path("/home/u"), "/usr/bin"),
            "/n:/home/u/.bun/bin:/home/u/.local/bin:/home/u/.volta/bin:/usr/bin");
  EXPECT_EQ(ab::child_search_path("/n", std::nullopt, ""), "/n");
}

TEST(AdapterBridgeResources, MemoryContextIsASnapshot) {
  ab::CompanionResources res;
  res.api_url = "u";
  res.event_receiver_port = 1;
  namespace mem = app_lib::companion_core::adapter_bridge_memory;
  EXPECT_TRUE(mem::clone_memory_context(res).managed_env.empty());
  res.set_managed_env(std::map<std::string, std::string>{{"K", "old"}});
  auto snap = mem::clone_memory_context(res);
  res.set_managed_env(std::map<std::string, std::string>{{"K", "new"}});
  EXPECT_EQ(snap.managed_env.at("K"), "old");
  EXPECT_EQ(snap.api_url, "u");
  EXPECT_EQ(snap.event_receiver_port, 1);
}

// Left to itself the companion makes its own token client, and its first spare is minted (after
// the revoke-all) while the companion starts.
TEST(AdapterBridgeResources, WithoutATokenServiceTheCompanionsOwnClientStartsItsSpare) {
  peers::TestServer server;
  server.set_http_handler([](const peers::HttpRequest& r) {
    if (r.target == "/api/v1/auth/agent-tokens/") return peers::HttpResponse::json({{"data", {{"id", "i"}, {"token", "t"}}}});
    return peers::HttpResponse::json(Value::object());
  });
  auto built = ab::companion_resource_paths(std::filesystem::path("/app"), server.http_url("/"), "tok", 4242);
  ASSERT_TRUE(built);
  ASSERT_TRUE((*built)->agent_tokens);
  EXPECT_EQ(server.wait_for_request().target, "/api/v1/auth/agent-tokens/revoke/");
  auto mint = server.wait_for_request();
  EXPECT_EQ(mint.target, "/api/v1/auth/agent-tokens/");
  EXPECT_EQ(mint.header("Authorization"), "Bearer tok");
}

// The release with the companion's own steps revokes through its token service.
TEST_F(AdapterBridge, ReleaseOfAPreparedRunRevokesThroughTheCompanionsTokens) {
  ab::PreparedRun prepared;
  prepared.agent_token_id = "tok-id-9";
  loop.run(storage::release_runtime_storage(res, prepared));
  EXPECT_EQ(tokens->revoked, std::vector<std::string>{"tok-id-9"});
}

}  // namespace
