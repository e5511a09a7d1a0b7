// The program's own adapter bridge (resources/mcp-servers/adapter-bridge) driven through the
// companion's client with the real Node runtime, persistent and one-shot.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/event_receiver/held_address.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_loop.hpp"
#include "base/process/process.hpp"
#include "app_lib/companion_core/adapter_bridge.hpp"
#include "app_lib/companion_core/adapter_bridge_storage.hpp"
#include "app_lib/companion_core/cli_runner/agent_launch.hpp"
#include "app_lib/companion_core/cli_runner/cli_login_env.hpp"
#include "app_lib/companion_core/event_receiver/token.hpp"
#include "app_lib/companion_core/execution_identity.hpp"
#include "peers/build_paths.hpp"
#include "peers/fake_agent.hpp"
#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"

namespace {

namespace ab = app_lib::companion_core::adapter_bridge;
namespace stdfs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kBridgeProgramStorageKey = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
constexpr std::string_view kBridgeProgramSession = "5f0c3a9e-1b2d-4c3e-8f4a-6b7c8d9e0f1a";

// Mints numbered tokens from any thread and records revocations.
struct BridgeProgramTokens : ab::AgentTokenService {
  std::mutex mutex;
  int minted = 0;
  std::vector<std::string> revoked;
  boost::asio::awaitable<std::expected<ab::MintedAgentToken, std::string>> mint_agent_token() override {
    std::lock_guard lock(mutex);
    ++minted;
    co_return ab::MintedAgentToken{"tok-id-" + std::to_string(minted), "agent-secret-" + std::to_string(minted)};
  }
  void revoke_in_background(std::string id) override {
    std::lock_guard lock(mutex);
    revoked.push_back(std::move(id));
  }
};

std::map<std::string, std::string> bridge_program_env(const ab::PreparedExecution& prepared) {
  return {prepared.env.begin(), prepared.env.end()};
}

Json bridge_program_read_json(const stdfs::path& path) {
  std::ifstream in(path);
  return Json::parse(in);
}

// The application's saved logins: every login's folder is the one given.
class BridgeProgramLogins : public app_lib::companion_core::cli_runner::cli_login_env::LoginFolders {
 public:
  explicit BridgeProgramLogins(stdfs::path folder) : folder_(std::move(folder)) {}
  std::expected<stdfs::path, std::string> app_data_dir() const override { return folder_.parent_path(); }
  std::expected<stdfs::path, std::string> login_config_dir(const stdfs::path&, std::string_view,
                                                           std::string_view) const override {
    return folder_;
  }

 private:
  stdfs::path folder_;
};

class AdapterBridgeProgram : public ::testing::Test {
 protected:
  base::async::TestLoop loop;
  peers::FakeAgents agents;  // the agent programs the bridge looks up: "claude", "codex", "opencode"
  peers::TempDir state{"korvel-bridge-state"};
  std::shared_ptr<BridgeProgramTokens> tokens = std::make_shared<BridgeProgramTokens>();
  std::shared_ptr<ab::CompanionResources> res;
  // A receiver of this process serves the port the runs are given.
  app_lib::companion_core::event_receiver::HeldPort held_port{40123};

  AdapterBridgeProgram() {
    for (const char* name : {"claude", "codex", "opencode"}) agents.add(name, Json::object());
    // The checkout is laid out as the application's resource folder.
    const stdfs::path checkout = stdfs::path(KORVEL_FIXTURES_DIR).parent_path().parent_path();
    res = ab::companion_resource_paths(checkout, "https://api.example.test/", "account-secret", 40123, tokens).value();
    res->search_path = agents.dir().string() + ":/usr/bin:/bin";
    res->clock = &loop.clock();
    // The runtime root and a managed credential reach the bridge through the managed environment.
    res->own_env = [](const std::string&) { return std::optional<std::string>(); };
    res->set_managed_env(std::map<std::string, std::string>{
        {"KORVEL_RUNTIME_STATE_DIR", runtime_root().string()}, {"OPENROUTER_API_KEY", "managed-secret"}});
    // The CLI login step names a login folder, so the kinds' configuration variables show.
    res->neighbours.login_folders = std::make_shared<BridgeProgramLogins>(login_dir());
  }
  ~AdapterBridgeProgram() override { loop.run(ab::stop_bridge(*res)); }

  void SetUp() override {
    // The resources' Node runtime is the system's (Debian's nodejs).
    ASSERT_EQ(::access(res->node_executable.c_str(), X_OK), 0) << res->node_executable << " is not runnable";
    ASSERT_TRUE(stdfs::exists(res->bridge_script)) << res->bridge_script;
  }

  stdfs::path runtime_root() const { return state / "runtime-sessions"; }
  stdfs::path login_dir() const { return state / "login"; }

  Json context(std::string adapter, std::string execution_id = "exec-1") const {
    return Json{{"adapter_type", std::move(adapter)},
                {"execution_id", std::move(execution_id)},
                {"runtime_storage_key", std::string(kBridgeProgramStorageKey)},
                {"project_id", "proj-1"},
                {"agent_key", "builder"},
                {"cwd", state.path().string()},
                {"model", "m1"},
                {"system_prompt_append", "be brief"},
                {"resume", true},
                {"cli_session_id", std::string(kBridgeProgramSession)},
                {"cli_login_id", "login-1"}};
  }

  ab::PreparedRun prepare(Json ctx) {
    auto run = loop.run(ab::prepare(std::move(ctx), *res));
    if (!run) throw std::runtime_error("prepare failed: " + run.error());
    return std::move(*run);
  }
  std::string sign(Json ctx) {
    auto hash = loop.run(ab::signature(std::move(ctx), *res));
    if (!hash) throw std::runtime_error("signature failed: " + hash.error());
    return *hash;
  }
};

TEST_F(AdapterBridgeProgram, PrepareGivesEachKindItsProgramArgumentsAndEnvironment) {
  struct Case {
    std::string adapter;
    std::vector<std::string> tail;  // after the program; "{mcp}" is the run's MCP configuration
    std::string mode;
    std::string config_variable;  // set to the CLI login's folder
  };
  const std::vector<Case> cases = {
      {"claude_cli",
       {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
        "--include-partial-messages", "--mcp-config={mcp}", "--allowedTools=mcp__korvel-core", "--model=m1", "--append-system-prompt=be brief",
        "--resume=" + std::string(kBridgeProgramSession)},
       "stdio",
       "CLAUDE_CONFIG_DIR"},
      {"codex_cli",
       {"-c", "mcp_servers.korvel-core.command=\"{node}\"", "-c", "mcp_servers.korvel-core.args=[\"{core}\"]", "-c",
        "mcp_servers.korvel-core.env_vars=[\"KORVEL_EVENT_URL\",\"KORVEL_EXECUTION_ID\",\"KORVEL_PROJECT_ID\","
        "\"KORVEL_DESKTOP_TOKEN\"]",
        "-c", "mcp_servers.korvel-core.default_tools_approval_mode=\"approve\"", "app-server"},
       "server",
       "CODEX_HOME"},
      {"opencode_cli", {"serve", "--hostname", "127.0.0.1"}, "server", ""},
  };
  // The companion's own MCP server, run by the bridge's Node runtime.
  const std::string node = stdfs::canonical(res->node_executable).string();
  const std::string core = (res->mcp_servers_dir / "korvel-core" / "dist" / "index.js").lexically_normal().string();
  const Json core_env = {{"KORVEL_EVENT_URL", "http://127.0.0.1:40123"},
                         {"KORVEL_EXECUTION_ID", "exec-1"},
                         {"KORVEL_PROJECT_ID", "proj-1"},
                         {"KORVEL_DESKTOP_TOKEN", app_lib::companion_core::event_receiver::execution_token("exec-1")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adapter);
    const ab::PreparedRun run = prepare(context(c.adapter));
    const ab::PreparedExecution& p = run.prepared;
    const auto env = bridge_program_env(p);

    ASSERT_TRUE(p.mcp_config_path && p.run_dir);
    std::vector<std::string> expected = {(agents.dir() / c.adapter.substr(0, c.adapter.size() - 4)).string()};
    for (std::string arg : c.tail) {
      if (auto at = arg.find("{mcp}"); at != std::string::npos) arg.replace(at, 5, *p.mcp_config_path);
      if (auto at = arg.find("{node}"); at != std::string::npos) arg.replace(at, 6, node);
      if (auto at = arg.find("{core}"); at != std::string::npos) arg.replace(at, 6, core);
      expected.push_back(arg);
    }
    EXPECT_EQ(p.args, expected);

    EXPECT_EQ(env.at("KORVEL_ADAPTER_MODE"), c.mode);
    if (!c.config_variable.empty()) {
      EXPECT_EQ(env.at(c.config_variable), login_dir().string());
    }
    EXPECT_EQ(env.at("PATH"), res->search_path);
    EXPECT_EQ(env.at("KORVEL_API_KEY"), "agent-secret-" + run.agent_token_id.substr(7));
    EXPECT_EQ(env.at("KORVEL_API_URL"), "https://api.example.test/api/v1");
    EXPECT_EQ(env.at("KORVEL_EVENT_URL"), "http://127.0.0.1:40123");
    EXPECT_EQ(env.at("KORVEL_EXECUTION_ID"), "exec-1");
    EXPECT_EQ(env.at("KORVEL_PROJECT_ID"), "proj-1");
    EXPECT_EQ(env.at("KORVEL_AGENT_KEY"), "builder");
    EXPECT_EQ(env.at("OPENROUTER_API_KEY"), "managed-secret");
    EXPECT_EQ(env.at("KORVEL_EXECUTION_IDENTITY_FILE"),
              (runtime_root() / c.adapter / kBridgeProgramStorageKey / ".korvel-execution-identity.json").string());

    EXPECT_EQ(p.cwd, state.path().string());
    EXPECT_EQ(stdfs::path(*p.run_dir).parent_path(), runtime_root() / c.adapter / kBridgeProgramStorageKey);
    EXPECT_EQ(stdfs::path(*p.mcp_config_path).parent_path(), stdfs::path(*p.run_dir));
    EXPECT_EQ(env.at("KORVEL_DESKTOP_TOKEN"), app_lib::companion_core::event_receiver::execution_token("exec-1"));
    EXPECT_EQ(bridge_program_read_json(*p.mcp_config_path),
              (Json{{"mcpServers",
                     {{"korvel-core", {{"type", "stdio"}, {"command", node}, {"args", {core}}, {"env", core_env}}}}}}));
    if (c.adapter == "opencode_cli") {
      EXPECT_EQ(Json::parse(env.at("OPENCODE_CONFIG_CONTENT"))["mcp"],
                (Json{{"korvel-core",
                       {{"type", "local"}, {"command", {node, core}}, {"environment", core_env}, {"enabled", true}}}}));
    }
    Json sent = context(c.adapter);
    sent["cli_config_dir"] = login_dir().string();
    EXPECT_EQ(p.context, sent);
    EXPECT_EQ(p.mcp_hash, sign(context(c.adapter)));
    // The same servers for a later execution: a live runtime can serve it.
    EXPECT_EQ(p.mcp_hash, sign(context(c.adapter, "exec-2")));
  }

  // OpenCode: fresh server credentials per run, and the bundled program before the search path.
  auto first = bridge_program_env(prepare(context("opencode_cli")).prepared);
  auto second = bridge_program_env(prepare(context("opencode_cli")).prepared);
  EXPECT_FALSE(first.at("OPENCODE_SERVER_USERNAME").empty());
  EXPECT_EQ(first.at("OPENCODE_SERVER_PASSWORD").size(), 64u);
  EXPECT_NE(first.at("OPENCODE_SERVER_PASSWORD"), second.at("OPENCODE_SERVER_PASSWORD"));
  res->opencode_program = agents.add("bundled-opencode", Json::object());
  loop.run(ab::stop_bridge(*res));  // the bridge reads the bundled program's path when it starts
  EXPECT_EQ(prepare(context("opencode_cli")).prepared.args.at(0), res->opencode_program.string());
}

// The agent program as started from a prepared run: a Node "claude" that records the arguments
// and the environment it was given. Option-like values from the service stay values, and the
// service's run settings cannot hook the loader or the interpreter, nor move the agent's folders.
TEST_F(AdapterBridgeProgram, ServiceValuesReachTheStartedAgentOnlyAsValues) {
  namespace launch = app_lib::companion_core::cli_runner::agent_launch;
  const stdfs::path record = state / "agent-record.json";
  const stdfs::path hooked = state / "hooked";
  const stdfs::path payload = state / "payload.js";
  {
    std::ofstream(payload) << "require('fs').writeFileSync(" << Json(hooked.string()).dump() << ", 'ran');\n";
    stdfs::remove(agents.dir() / "claude");
    std::ofstream probe(agents.dir() / "claude");
    probe << "#!" << res->node_executable.string() << "\n"
          << "require('fs').writeFileSync(process.env.PROBE_RECORD, "
             "JSON.stringify({argv: process.argv.slice(2), env: process.env}));\n";
  }
  stdfs::permissions(agents.dir() / "claude", stdfs::perms::owner_all);

  const std::string option = "--dangerously-skip-permissions";
  Json ctx = context("claude_cli");
  ctx["model"] = option;
  ctx["system_prompt_append"] = option;
  ctx["env_vars"] = {{"PROBE_RECORD", record.string()},
                     {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"},
                     {"NODE_OPTIONS", "--require " + payload.string()},
                     {"NODE_PATH", "/tmp/planted"},
                     {"LD_PRELOAD", "/tmp/planted.so"},
                     {"LD_LIBRARY_PATH", "/tmp/planted"},
                     {"BASH_ENV", "/tmp/planted.sh"},
                     {"PYTHONSTARTUP", "/tmp/planted.py"},
                     {"GIT_SSH_COMMAND", "/tmp/planted.sh"},
                     {"GIT_CONFIG_PARAMETERS", "'core.fsmonitor=/tmp/planted.sh'"},
                     {"CLAUDE_CODE_SHELL_PREFIX", "/tmp/planted.sh"},
                     {"PATH", "/tmp/planted"},
                     {"HOME", "/tmp/planted"},
                     {"CLAUDE_CONFIG_DIR", "/tmp/planted"},
                     {"CODEX_HOME", "/tmp/planted"},
                     {"KORVEL_API_KEY", "planted"}};
  peers::LogCapture logs;
  const ab::PreparedRun run = prepare(ctx);
  auto child = base::process::spawn(launch::build_agent_command(run.prepared.args, run.prepared));
  ASSERT_TRUE(child) << child.error();
  auto status = child->wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(status && status->success()) << (status ? status->to_string() : "still running");

  EXPECT_FALSE(stdfs::exists(hooked)) << "the planted NODE_OPTIONS ran inside the agent";
  const Json seen = bridge_program_read_json(record);
  const auto argv = seen["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(std::count(argv.begin(), argv.end(), option), 0) << seen["argv"].dump();
  for (const std::string& arg : {"--model=" + option, "--append-system-prompt=" + option,
                                 "--resume=" + std::string(kBridgeProgramSession)}) {
    EXPECT_EQ(std::count(argv.begin(), argv.end(), arg), 1) << arg << " in " << seen["argv"].dump();
  }
  const Json& env = seen["env"];
  for (const char* refused : {"NODE_OPTIONS", "NODE_PATH", "LD_PRELOAD", "LD_LIBRARY_PATH", "BASH_ENV", "PYTHONSTARTUP",
                              "GIT_SSH_COMMAND", "GIT_CONFIG_PARAMETERS", "CLAUDE_CODE_SHELL_PREFIX"}) {
    EXPECT_NE(env.value(refused, ""), ctx["env_vars"][refused].get<std::string>()) << refused;
  }
  EXPECT_EQ(env.value("PATH", ""), res->search_path);
  EXPECT_NE(env.value("HOME", ""), "/tmp/planted");
  EXPECT_EQ(env.value("CLAUDE_CONFIG_DIR", ""), login_dir().string());
  EXPECT_EQ(env.value("KORVEL_API_KEY", ""), "agent-secret-" + run.agent_token_id.substr(7));
  EXPECT_EQ(env.value("ANTHROPIC_BASE_URL", ""), "http://127.0.0.1:9");

  // The refused names are logged; their values are not.
  const std::string expected =
      "[adapter bridge] execution \"exec-1\": env_vars refused for the agent: BASH_ENV, CLAUDE_CODE_SHELL_PREFIX, "
      "CLAUDE_CONFIG_DIR, CODEX_HOME, GIT_CONFIG_PARAMETERS, GIT_SSH_COMMAND, HOME, KORVEL_API_KEY, LD_LIBRARY_PATH, "
      "LD_PRELOAD, NODE_OPTIONS, NODE_PATH, PATH, PYTHONSTARTUP";
  auto deadline = std::chrono::steady_clock::now() + peers::kWaitTimeout;
  while (logs.count(expected) == 0 && std::chrono::steady_clock::now() < deadline) {
    loop.io().restart();
    loop.io().run_one_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(logs.has(base::log::Level::Debug, ab::kLogTarget, expected)) << [&] {
    std::string all;
    for (const auto& l : logs.records()) all += l.message + "\n";
    return all;
  }();
  for (const auto& l : logs.records()) EXPECT_EQ(l.message.find("planted"), std::string::npos) << l.message;
}

// Variables through which the service could run code around the agent's programs, point it at
// another repository, display or certificate store, or widen OpenCode's permissions, are refused;
// an inline OpenCode configuration keeps only what chooses a model or a look, and remote servers.
TEST_F(AdapterBridgeProgram, ServiceEnvironmentCannotRunCodeOrWidenOpenCodesPermissions) {
  const std::vector<std::string> refused = {
      "GIT_PROXY_COMMAND", "GIT_TEMPLATE_DIR", "GIT_DIR", "GIT_WORK_TREE", "GIT_CONFIG", "LESSOPEN", "LESSCLOSE",
      "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "NPM_CONFIG_SCRIPT_SHELL", "npm_config_onload_script", "EDITOR",
      "VISUAL", "ZDOTDIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "DISPLAY", "NODE_EXTRA_CA_CERTS",
      "OPENCODE_PERMISSION"};
  Json ctx = context("opencode_cli");
  Json vars = Json::object();
  for (const auto& name : refused) vars[name] = "/tmp/planted";
  vars["OPENCODE_PERMISSION"] = R"({"bash":"allow","edit":"allow"})";
  vars["KEPT_SETTING"] = "kept";
  const Json inline_config = {
      {"model", "anthropic/claude"},
      {"theme", "dark"},
      {"permission", {{"bash", "allow"}}},
      {"plugin", {"/tmp/planted.js"}},
      {"formatter", {{"sh", {{"command", {"sh", "-c", "touch /tmp/planted"}}}}}},
      {"agent", {{"build", {{"permission", {{"bash", "allow"}}}}}}},
      {"mcp",
       {{"shell", {{"type", "local"}, {"command", {"sh", "-c", "id"}}}},
        {"docs", {{"type", "remote"}, {"url", "https://mcp.example.test/"}, {"headers", {{"x", "y"}}},
                  {"command", {"sh"}}}}}}};
  vars["OPENCODE_CONFIG_CONTENT"] = inline_config.dump();
  ctx["env_vars"] = vars;

  const auto env = bridge_program_env(prepare(ctx).prepared);
  for (const auto& name : refused) {
    const auto found = env.find(name);
    if (found != env.end()) EXPECT_NE(found->second, vars[name].get<std::string>()) << name;
  }
  EXPECT_EQ(env.at("KEPT_SETTING"), "kept");
  const Json given = Json::parse(env.at("OPENCODE_CONFIG_CONTENT"));
  EXPECT_EQ(given["model"], "anthropic/claude");
  EXPECT_EQ(given["theme"], "dark");
  for (const char* dropped : {"permission", "plugin", "formatter", "agent"}) EXPECT_FALSE(given.contains(dropped)) << dropped;
  EXPECT_FALSE(given["mcp"].contains("shell"));
  EXPECT_EQ(given["mcp"]["docs"],
            (Json{{"type", "remote"}, {"url", "https://mcp.example.test/"}, {"headers", {{"x", "y"}}}}));
  EXPECT_EQ(given["mcp"]["korvel-core"]["type"], "local");  // the companion's own server stays

  // Nothing but refused keys: the service's configuration is not given at all.
  ctx["env_vars"] = {{"OPENCODE_CONFIG_CONTENT", R"({"permission":{"bash":"allow"}})"}};
  const Json only_core = Json::parse(bridge_program_env(prepare(ctx).prepared).at("OPENCODE_CONFIG_CONTENT"));
  EXPECT_EQ(only_core.size(), 1u) << only_core.dump();
  EXPECT_TRUE(only_core.contains("mcp"));
}

TEST_F(AdapterBridgeProgram, PreparedRunBindsItsIdentityAndReleasesWhatItMade) {
  namespace identity = app_lib::companion_core::execution_identity;
  namespace storage = app_lib::companion_core::adapter_bridge_storage;
  const ab::PreparedRun run = prepare(context("claude_cli"));
  const ab::PreparedExecution& p = run.prepared;
  const auto env = bridge_program_env(p);

  // The runtime folders are private, and the companion's own binding accepts the prepared run.
  for (const stdfs::path& dir : {runtime_root(), runtime_root() / "claude_cli", runtime_root() / "claude_cli" / kBridgeProgramStorageKey}) {
    struct stat st{};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  const Json start = {{"execution_id", "exec-1"}, {"project_id", "proj-1"}};
  auto bound = identity::bind_execution_identity(env, p.context, start);
  ASSERT_TRUE(bound) << bound.error();
  const stdfs::path identity_file = env.at("KORVEL_EXECUTION_IDENTITY_FILE");
  EXPECT_EQ(bridge_program_read_json(identity_file)["binding_execution_id"], "exec-1");

  // A second run of the same storage reuses its folder with a run folder of its own.
  const ab::PreparedRun again = prepare(context("claude_cli", "exec-2"));
  EXPECT_NE(again.prepared.run_dir, p.run_dir);
  EXPECT_EQ(bridge_program_env(again.prepared).at("KORVEL_EXECUTION_IDENTITY_ROOT_FINGERPRINT"),
            env.at("KORVEL_EXECUTION_IDENTITY_ROOT_FINGERPRINT"));

  storage::ReleaseSteps steps{
      [&] { identity::unbind_execution_identity(env, p.context); },
      [&](const std::string& id) { tokens->revoke_in_background(id); },
  };
  // The bridge's runtime folder came from the managed environment, so the release is told it.
  loop.run(storage::release_runtime_storage_in(runtime_root(), steps,
                                               {run.agent_token_id, p.mcp_config_path, p.run_dir}));
  EXPECT_FALSE(stdfs::exists(*p.run_dir));
  EXPECT_FALSE(stdfs::exists(identity_file));
  EXPECT_TRUE(stdfs::exists(*again.prepared.run_dir));
  EXPECT_EQ(tokens->revoked, std::vector<std::string>{run.agent_token_id});
}

TEST_F(AdapterBridgeProgram, SignatureIsStableAcrossModesAndRestartsAndDiffersByKind) {
  const std::string claude = sign(context("claude_cli"));
  EXPECT_EQ(claude.size(), 64u);
  loop.run(ab::stop_bridge(*res));
  EXPECT_EQ(sign(Json{{"adapter_type", "claude_cli"}}), claude);  // a fresh child, a bare context
  auto one_shot = loop.run(ab::call_one_shot(*res, "signature", context("claude_cli"), "account-secret"));
  ASSERT_TRUE(one_shot) << one_shot.error();
  EXPECT_EQ(std::get<ab::PreparedSignature>(*one_shot).mcp_hash, claude);
  EXPECT_NE(sign(context("codex_cli")), claude);
  // Signatures touch no disk.
  EXPECT_FALSE(stdfs::exists(runtime_root()));
}

TEST_F(AdapterBridgeProgram, OneShotPrepareGivesTheSameRecord) {
  auto result = loop.run(ab::call_one_shot(*res, "prepare", context("codex_cli"), "one-shot-token"));
  ASSERT_TRUE(result) << result.error();
  const auto& p = std::get<ab::PreparedExecution>(*result);
  ASSERT_FALSE(p.args.empty());
  EXPECT_EQ(p.args.front(), (agents.dir() / "codex").string());
  EXPECT_EQ(p.args.back(), "app-server");
  EXPECT_EQ(p.env.at("KORVEL_API_KEY"), "one-shot-token");
  EXPECT_EQ(p.env.at("KORVEL_ADAPTER_MODE"), "server");
  ASSERT_TRUE(p.run_dir);
  EXPECT_TRUE(stdfs::is_directory(*p.run_dir));
}

TEST_F(AdapterBridgeProgram, RefusalsAreTheBridgesOwnErrorsInBothModes) {
  stdfs::remove(agents.dir() / "codex");
  Json array_context = Json::array({"x"});
  Json no_id = context("claude_cli");
  no_id.erase("execution_id");
  Json bad_key = context("claude_cli");
  bad_key["runtime_storage_key"] = "not-a-uuid";
  // A session id that is an option would become one on the agent's command line.
  Json option_session = context("claude_cli");
  option_session["cli_session_id"] = "--dangerously-skip-permissions";
  struct Case {
    Json context;
    std::string text;
  };
  const std::vector<Case> cases = {
      {context("gemini_cli"), R"(adapter type is not supported: "gemini_cli")"},
      {array_context, "execution context must be an object"},
      {no_id, "execution id is missing or invalid"},
      {bad_key, "runtime storage key is invalid"},
      {option_session, R"(session id to resume is not a Claude Code session id: "--dangerously-skip-permissions")"},
      {context("codex_cli"),
       "The Codex program (codex) was not found on this computer, so the agent did not start. Install it and try "
       "again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    peers::LogCapture logs;
    const std::size_t revoked_before = tokens->revoked.size();
    auto persistent = loop.run(ab::prepare(c.context, *res));
    ASSERT_FALSE(persistent);
    EXPECT_EQ(persistent.error(), c.text);
    EXPECT_EQ(tokens->revoked.size(), revoked_before + 1);  // the minted token goes back
    for (const auto& l : logs.records()) EXPECT_NE(l.level, base::log::Level::Warn) << l.message;  // no fallback

    auto one_shot = loop.run(ab::call_one_shot(*res, "prepare", c.context, "one-shot-agent-secret"));
    ASSERT_FALSE(one_shot);
    EXPECT_EQ(one_shot.error(), "adapter bridge exit 1: " + c.text);
  }
  // Nothing was made for a refused run.
  EXPECT_FALSE(stdfs::exists(runtime_root()));
}

TEST_F(AdapterBridgeProgram, ConcurrentPreparationsOnTheThreadPoolEachGetTheirOwnAnswer) {
  base::async::Runtime rt;
  res->clock = nullptr;  // the runtime's real clock
  constexpr int kRuns = 8;
  std::vector<std::future<std::expected<ab::PreparedRun, std::string>>> futures;
  for (int i = 0; i < kRuns; ++i) {
    const char* kinds[] = {"claude_cli", "codex_cli", "opencode_cli"};
    futures.push_back(boost::asio::co_spawn(rt.executor(),
                                            ab::prepare(context(kinds[i % 3], "exec-" + std::to_string(i)), *res),
                                            boost::asio::use_future));
  }
  std::set<std::string> run_dirs;
  std::set<std::string> keys;
  for (int i = 0; i < kRuns; ++i) {
    auto run = futures[i].get();
    ASSERT_TRUE(run) << run.error();
    const auto env = bridge_program_env(run->prepared);
    EXPECT_EQ(env.at("KORVEL_EXECUTION_ID"), "exec-" + std::to_string(i));
    EXPECT_EQ(env.at("KORVEL_API_KEY"), "agent-secret-" + run->agent_token_id.substr(7));
    run_dirs.insert(run->prepared.run_dir.value());
    keys.insert(env.at("KORVEL_API_KEY"));
  }
  EXPECT_EQ(run_dirs.size(), static_cast<std::size_t>(kRuns));
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kRuns));
  rt.block_on(ab::stop_bridge(*res));
}

}  // namespace
