#include "app_lib/companion_core/memory_agent/cli_agent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "app_lib/companion_core/adapter_bridge_resources.hpp"
#include "app_lib/companion_core/event_receiver/held_address.hpp"
#include "app_lib/companion_core/memory_agent/exact.hpp"
#include "base/async/test_loop.hpp"
#include "peers/log_capture.hpp"
#include "peers/scoped_env.hpp"
#include "peers/memory_agent_fakes.hpp"
#include "peers/wait.hpp"

namespace app_lib::companion_core::memory_agent::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Tokens tok-1, tok-2, ... and the ids revoked.
class FakeTokens final : public adapter_bridge::AgentTokenService {
 public:
  boost::asio::awaitable<std::expected<adapter_bridge::MintedAgentToken, std::string>> mint_agent_token() override {
    if (fail) co_return std::unexpected(std::string("no token today"));
    std::lock_guard lock(mutex);
    ++minted;
    co_return adapter_bridge::MintedAgentToken{"id-" + std::to_string(minted), "tok-" + std::to_string(minted)};
  }
  void revoke_in_background(std::string id) override {
    std::lock_guard lock(mutex);
    revoked.push_back(std::move(id));
  }
  std::mutex mutex;
  int minted = 0;
  bool fail = false;
  std::vector<std::string> revoked;
};

using peers::ScopedEnv;

std::vector<std::string> entries_with_prefix(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class MemoryAgentRunTest : public ::testing::Test {
 protected:
  MemoryAgentRunTest() {
    write_file(resources / "mcp" / "memory" / "dist" / "index.js", "// server");
    write_file(resources / "skills" / "memory-agent" / "SKILL.md", "Extract carefully.");
    fs::create_directories(temp.path());
    auto ctx = std::make_shared<mcp::MemoryContext>();
    ctx->api_url = "https://api.example.com/";
    ctx->account_token = "account-secret";
    ctx->mcp_servers_dir = resources / "mcp";
    ctx->skills_dir = resources / "skills";
    ctx->search_path = search_path();
    ctx->agent_tokens = tokens;
    ctx->event_receiver_port = 30680;
    context = ctx;
  }

  // The fakes first; the system's tools for the scripts' own commands.
  std::string search_path() const { return fakes.dir().string() + ":/usr/bin:/bin"; }

  MemoryAgentRequest request(std::optional<CandidateKind> preferred = std::nullopt,
                             std::optional<std::string> model = std::nullopt) {
    MemoryAgentRequest r;
    r.deadline = loop.clock().now() + 600s;
    r.context = context;
    r.run_context = exact::build_run_context({uuid(1), uuid(2), std::move(model)});
    r.prompt = "Extract from this summary.";
    r.skill_path = resources / "skills" / "memory-agent" / "SKILL.md";
    r.stop = stop;
    r.exact = {uuid(3), uuid(4)};
    r.preferred = preferred;
    return r;
  }

  MemoryAgentRunOptions options() {
    MemoryAgentRunOptions o;
    o.clock = &loop.clock();
    o.temp_dir = temp.path();
    o.codex_catalogue = [this] { return codex_catalogue; };
    return o;
  }

  std::expected<void, std::string> run(MemoryAgentRequest r) { return loop.run(run_memory_agent(std::move(r), options())); }

  static exact_close::CanonicalUuid uuid(int n) {
    exact_close::CanonicalUuid u;
    u.bytes.fill(static_cast<std::uint8_t>(n));
    return u;
  }

  // Nothing of a run is left: no configuration folder, no run folder, every token revoked.
  void expect_nothing_left() {
    EXPECT_TRUE(entries_with_prefix(temp.path(), "korvel-").empty());
    std::lock_guard lock(tokens->mutex);
    EXPECT_EQ(static_cast<int>(tokens->revoked.size()), tokens->minted);
  }

  peers::TempDir resources{"korvel-memory-resources"};
  // A receiver of this process serves the port the runs are given.
  app_lib::companion_core::event_receiver::HeldPort held_port{30680};
  peers::TempDir temp{"korvel-memory-temp"};
  peers::MemoryAgentFakes fakes;
  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
  std::shared_ptr<const mcp::MemoryContext> context;
  std::optional<std::vector<json>> codex_catalogue;
  one_shot_cli::process::CancelSignal stop;
  base::async::TestLoop loop;
};

TEST_F(MemoryAgentRunTest, ClaudeRunsWithTheExactCommandAndItsOwnToken) {
  // The configuration file exists while Claude runs: private, holding the run's token.
  fakes.add("claude", R"SH(cat > "$REC/stdin"; n=$(($# - 1)); eval "cfg=\${$n}"; stat -c %a "$cfg" > "$REC/mode";
stat -c %a "$(dirname "$cfg")" > "$REC/dirmode"; cat "$cfg" > "$REC/config"; echo done)SH");
  peers::LogCapture logs;
  auto result = run(request());
  ASSERT_TRUE(result.has_value()) << result.error();

  const auto args = fakes.args("claude");
  ASSERT_EQ(args.size(), 24u);
  const std::vector<std::string> head{"-p", "--model=sonnet", "--effort", "low",
                                      "--max-turns", "20", "--permission-mode", "bypassPermissions", "--tools",
                                      "mcp__korvel-memory__memory_context", "mcp__korvel-memory__memory_read",
                                      "mcp__korvel-memory__memory_write", "mcp__korvel-memory__memory_graph",
                                      "mcp__korvel-memory__memory_query_conversation_summaries",
                                      "--no-session-persistence", "--setting-sources", "local",
                                      "--disable-slash-commands", "--no-chrome", "--append-system-prompt-file"};
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 20), head);
  EXPECT_EQ(args[20], (resources / "skills" / "memory-agent" / "SKILL.md").string());
  EXPECT_EQ(args[21], "--mcp-config");
  EXPECT_EQ(args[23], "--strict-mcp-config");
  // The summary goes through standard input, never the command line.
  EXPECT_EQ(fakes.file("claude", "stdin"), "Extract from this summary.");

  EXPECT_EQ(fakes.file("claude", "mode"), "600\n");
  EXPECT_EQ(fakes.file("claude", "dirmode"), "700\n");
  const json config = json::parse(fakes.file("claude", "config").value());
  const json env = config["mcpServers"]["korvel-memory"]["env"];
  EXPECT_EQ(env["KORVEL_API_KEY"], "tok-1");
  EXPECT_EQ(env["KORVEL_API_URL"], "https://api.example.com/api/v1");
  EXPECT_EQ(env["KORVEL_CLOSE_ID"], uuid(3).text());
  EXPECT_EQ(env["KORVEL_EXTRACTION_LEASE_ID"], uuid(4).text());
  EXPECT_EQ(env["KORVEL_MEMORY_PROTOCOL_VERSION"], "2");

  const auto child_env = fakes.env("claude");
  EXPECT_EQ(child_env.at("KORVEL_API_KEY"), "tok-1");
  EXPECT_EQ(child_env.at("KORVEL_EXECUTION_ID"), uuid(1).text());
  EXPECT_EQ(child_env.at("KORVEL_PROJECT_ID"), uuid(2).text());
  EXPECT_EQ(child_env.at("KORVEL_AGENT_KEY"), "memory-agent");
  EXPECT_EQ(child_env.at("KORVEL_EVENT_URL"), "http://127.0.0.1:30680");
  EXPECT_EQ(child_env.at("PATH"), search_path());
  EXPECT_EQ(fakes.cwd("claude"), fs::canonical(temp.path()).string());

  EXPECT_TRUE(logs.has(base::log::Level::Info, kDiagnosticsTarget, "Claude memory agent completed (4 chars)"));
  for (const auto& record : logs.records()) EXPECT_EQ(record.message.find("tok-1"), std::string::npos);
  expect_nothing_left();
}

TEST_F(MemoryAgentRunTest, NoCandidateFoundStartsNothingAndCleansUp) {
  auto result = run(request());
  EXPECT_EQ(result.error(), kNoCandidate);
  expect_nothing_left();
  EXPECT_EQ(tokens->minted, 1);
}

TEST_F(MemoryAgentRunTest, ATokenFailureEndsTheRunAtOnce) {
  fakes.add("claude");
  tokens->fail = true;
  EXPECT_EQ(run(request()).error(), "no token today");
  EXPECT_FALSE(fakes.ran("claude"));
  expect_nothing_left();
}

TEST_F(MemoryAgentRunTest, ThePreferredRunnerIsSwappedToTheFrontAndAloneGetsTheModel) {
  for (const char* name : {"claude", "codex", "opencode"}) fakes.add(name, "exit 1");
  auto result = run(request(CandidateKind::Codex, "gpt-7-mini"));
  EXPECT_EQ(fakes.starts(), (std::vector<std::string>{"codex", "claude", "opencode"}));
  EXPECT_EQ(result.error(),
            "Codex: memory Codex CLI exit 1: no CLI output | Claude: memory Claude CLI exit 1: no CLI output | "
            "OpenCode: memory OpenCode CLI exit 1: no CLI output");
  const auto codex = fakes.args("codex");
  ASSERT_GE(codex.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(codex.begin(), codex.begin() + 6),
            (std::vector<std::string>{"exec", "--json", "--sandbox", "read-only", "--skip-git-repo-check",
                                      "--model=gpt-7-mini"}));
  EXPECT_EQ(fakes.args("claude").at(1), "--model=sonnet");
  expect_nothing_left();
}

TEST_F(MemoryAgentRunTest, OpenCodePreferredIsASwapNotAMove) {
  for (const char* name : {"claude", "codex", "opencode"}) fakes.add(name, "exit 1");
  (void)run(request(CandidateKind::OpenCode));
  EXPECT_EQ(fakes.starts(), (std::vector<std::string>{"opencode", "codex", "claude"}));
}

TEST_F(MemoryAgentRunTest, APassedDeadlineStartsNoProgram) {
  fakes.add("claude");
  fakes.add("codex");
  auto r = request();
  r.deadline = loop.clock().now();
  EXPECT_EQ(run(std::move(r)).error(),
            "Claude: memory Claude CLI deadline exhausted | Codex: memory Codex CLI deadline exhausted");
  EXPECT_TRUE(fakes.starts().empty());
  expect_nothing_left();
}

TEST_F(MemoryAgentRunTest, CancelEndsTheRunningProgramAndStillCleansUp) {
  fakes.add("claude", "exec sleep 600");
  fakes.add("codex");
  auto task = loop.spawn(run_memory_agent(request(), options()));
  const auto give_up = std::chrono::steady_clock::now() + peers::kWaitTimeout;
  while (!fakes.ran("claude")) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    loop.io().restart();
    loop.io().run_one_for(20ms);
  }
  stop.signal_cancel();
  while (!task.done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    loop.io().restart();
    loop.io().run_one_for(20ms);
  }
  EXPECT_EQ(task.get().error(),
            "Claude: memory Claude CLI cancelled | Codex: memory Codex CLI deadline exhausted");
  EXPECT_FALSE(fakes.ran("codex"));
  expect_nothing_left();
}

class MemoryAgentCodexTest : public MemoryAgentRunTest {
 protected:
  peers::TempDir user_codex{"korvel-user-codex"};
  ScopedEnv codex_home{"CODEX_HOME", user_codex.path().string()};
};

TEST_F(MemoryAgentCodexTest, CodexRunsInAPrivateHomeAndHandsARefreshedSignInBack) {
  write_file(user_codex.path() / "auth.json", R"({"token":"old"})");
  ::chmod((user_codex.path() / "auth.json").c_str(), 0640);
  fakes.add("codex", R"SH(cat > "$REC/stdin"; cp "$CODEX_HOME/config.toml" "$REC/config"; cat "$CODEX_HOME/auth.json" > "$REC/auth";
ls -a "$CODEX_HOME" > "$REC/home"; printf '{"token":"new"}' > "$CODEX_HOME/auth.json";
echo '{"type":"item.completed"}')SH");
  codex_catalogue = std::vector<json>{{{"id", "gpt-7"}}, {{"id", "gpt-7-mini"}, {"reasoning_efforts", {"high", "medium"}}}};
  peers::LogCapture logs;
  auto result = run(request());
  ASSERT_TRUE(result.has_value()) << result.error();

  const auto args = fakes.args("codex");
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[5], "--model=gpt-7-mini");
  EXPECT_EQ(args[6], "-");
  EXPECT_EQ(fakes.file("codex", "stdin"),
            "Extract carefully.\n\n" + std::string(kCodexPromptBridge) + "\n\nExtract from this summary.");
  const auto env = fakes.env("codex");
  const fs::path home(env.at("CODEX_HOME"));
  EXPECT_EQ(home.filename(), ".codex");
  EXPECT_TRUE(home.parent_path().filename().string().starts_with("korvel-memory-codex-"));
  EXPECT_EQ(fakes.cwd("codex"), home.parent_path().string());
  EXPECT_EQ(fakes.file("codex", "auth"), R"({"token":"old"})");
  const std::string config = fakes.file("codex", "config").value();
  EXPECT_NE(config.find("model_reasoning_effort = \"medium\"\n"), std::string::npos) << config;
  EXPECT_NE(config.find("KORVEL_API_KEY = \"tok-1\""), std::string::npos);

  EXPECT_EQ(read_file(user_codex.path() / "auth.json"), R"({"token":"new"})");
  EXPECT_EQ(peers::mode_of(user_codex.path() / "auth.json") & 0777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(user_codex.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(logs.has(base::log::Level::Info, "app_lib::companion_core::one_shot_cli::codex_auth",
                       "Codex refreshed its sign-in during a Korvel run; handed back"));
  expect_nothing_left();
}

TEST_F(MemoryAgentCodexTest, AFailedSignInCopyIsOnlyAWarning) {
  fs::create_directories(user_codex.path() / "auth.json");  // unreadable as a file
  fakes.add("codex");
  peers::LogCapture logs;
  ASSERT_TRUE(run(request()).has_value());
  EXPECT_TRUE(fakes.ran("codex"));
  EXPECT_TRUE(logs.has(base::log::Level::Warn, kLogTarget, "memory Codex: copy Codex authentication"));
  expect_nothing_left();
}

TEST_F(MemoryAgentRunTest, TheFirstSuccessEndsTheRun) {
  fakes.add("claude");
  fakes.add("codex");
  auto r = request();
  r.run_context.erase("execution_id");
  peers::LogCapture logs;
  ASSERT_TRUE(run(std::move(r)).has_value());
  EXPECT_EQ(fakes.starts(), std::vector<std::string>{"claude"});
  EXPECT_TRUE(logs.has(base::log::Level::Info, kLogTarget, "Spawning memory agent for execution unknown using Claude"));
  // Empty output is still a success, with its warning.
  EXPECT_TRUE(logs.has(base::log::Level::Warn, kDiagnosticsTarget, "Claude memory agent completed with empty stdout"));
  for (const auto& record : logs.records()) EXPECT_FALSE(record.level == base::log::Level::Warn && record.target == kLogTarget);
  EXPECT_EQ(fakes.env("claude").at("KORVEL_EXECUTION_ID"), "");
}

TEST_F(MemoryAgentCodexTest, CodexErrorEventsFailTheAttempt) {
  fakes.add("codex", R"SH(echo 'not json'; echo '{"type":"turn.failed","error":"quota"}')SH");
  EXPECT_EQ(run(request()).error(), R"(Codex: Codex error event: {"type":"turn.failed","error":"quota"})");
  // No model picked and no small model listed: no -m, the prompt's "-" follows directly.
  EXPECT_EQ(fakes.args("codex").size(), 6u);
  expect_nothing_left();
}

TEST_F(MemoryAgentCodexTest, AnUnreadableSkillLeavesThePromptWithItsBridge) {
  fakes.add("codex", R"(cat > "$REC/stdin")");
  auto r = request();
  r.skill_path = resources / "missing.md";
  ASSERT_TRUE(run(std::move(r)).has_value());
  EXPECT_EQ(fakes.file("codex", "stdin"), "\n\n" + std::string(kCodexPromptBridge) + "\n\nExtract from this summary.");
}

TEST_F(MemoryAgentRunTest, OpenCodeGetsItsConfigurationAndItsFolderGoes) {
  fakes.add("opencode", R"SH(cat > "$REC/stdin"; echo '{"type":"turn.failed"}'; echo '{"type":"text","part":{"text":"ok"}}')SH");
  auto ctx = std::make_shared<mcp::MemoryContext>(*context);
  ctx->managed_env = {{"OPENROUTER_API_KEY", "or-key"}};
  context = ctx;
  auto result = run(request(CandidateKind::OpenCode, "sonnet"));
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto args = fakes.args("opencode");
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
            (std::vector<std::string>{"run", "--format", "json", "--pure", "--dir"}));
  EXPECT_TRUE(fs::path(args[5]).filename().string().starts_with("korvel-memory-opencode-"));
  EXPECT_EQ(fakes.cwd("opencode"), args[5]);
  EXPECT_EQ(fakes.file("opencode", "stdin"), "Extract from this summary.");
  const auto env = fakes.env("opencode");
  EXPECT_EQ(env.at("OPENCODE_DISABLE_EXTERNAL_SKILLS"), "1");
  EXPECT_EQ(env.at("OPENROUTER_API_KEY"), "or-key");
  const json config = json::parse(env.at("OPENCODE_CONFIG_CONTENT"));
  // Not the starter: the requested model, no provider entry.
  EXPECT_EQ(config["model"], "opencode/claude-sonnet-5");
  EXPECT_FALSE(config.contains("provider"));
  EXPECT_EQ(config["mcp"]["korvel-memory"]["environment"]["KORVEL_API_KEY"], "tok-1");
  expect_nothing_left();
}

TEST_F(MemoryAgentRunTest, TheStarterOpenCodeWithoutCredentialsOrModelIsNotStarted) {
  const fs::path starter = fakes.add("starter-opencode");
  auto ctx = std::make_shared<mcp::MemoryContext>(*context);
  ctx->opencode_program = starter;
  context = ctx;
  EXPECT_EQ(run(request()).error(), "OpenCode: " + std::string(mcp::kNoStarterCredentials));
  EXPECT_FALSE(fakes.ran("starter-opencode"));
  expect_nothing_left();
}

TEST_F(MemoryAgentRunTest, TheStarterOpenCodeGoesThroughOpenRouterWithItsOwnDataFolder) {
  const fs::path starter = fakes.add("starter-opencode");
  peers::TempDir home;
  ScopedEnv h("HOME", home.path().string());
  auto ctx = std::make_shared<mcp::MemoryContext>(*context);
  ctx->opencode_program = starter;
  ctx->managed_env = {{"OPENROUTER_API_KEY", "or-key"}};
  context = ctx;
  ASSERT_TRUE(run(request(CandidateKind::OpenCode, "sonnet")).has_value());
  const auto env = fakes.env("starter-opencode");
  EXPECT_EQ(env.at("XDG_DATA_HOME"), (home.path() / ".korvel-companion" / "opencode-starter").string());
  const json config = json::parse(env.at("OPENCODE_CONFIG_CONTENT"));
  EXPECT_EQ(config["model"], "openrouter/qwen/qwen3.8-flash");
  EXPECT_EQ(config["provider"]["openrouter"]["options"]["apiKey"], "{env:OPENROUTER_API_KEY}");
  expect_nothing_left();

  // A data folder that cannot be made: the starter is not started and its run folder goes.
  peers::TempDir blocked_home;
  std::ofstream(blocked_home.path() / ".korvel-companion") << "a file";
  ScopedEnv blocked("HOME", blocked_home.path().string());
  fs::remove_all(fakes.record_dir("starter-opencode"));
  auto failed = run(request(CandidateKind::OpenCode));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("OpenCode: create OpenCode starter data dir: ")) << failed.error();
  EXPECT_FALSE(fakes.ran("starter-opencode"));
  expect_nothing_left();
}

TEST(MemoryAgentCli, LogsTheOutcomeLength) {
  peers::LogCapture logs;
  log_memory_agent_outcome("Codex", " \n\t ");
  log_memory_agent_outcome("Claude", " \xC3\xA9 ");
  EXPECT_TRUE(logs.has(base::log::Level::Warn, kDiagnosticsTarget, "Codex memory agent completed with empty stdout"));
  EXPECT_TRUE(logs.has(base::log::Level::Info, kDiagnosticsTarget, "Claude memory agent completed (2 chars)"));
}

TEST(MemoryAgentCli, RuntimeEnvironmentYieldsToTheApplicationsOwn) {
  ScopedEnv set("KORVEL_TEST_SET", "mine");
  ScopedEnv empty("KORVEL_TEST_EMPTY", "");
  ScopedEnv unset("KORVEL_TEST_UNSET", std::nullopt);
  base::process::Command command;
  command.env_changes["KORVEL_TEST_UNSET"] = "earlier";
  apply_runtime_env(command, {{"KORVEL_TEST_SET", "a"}, {"KORVEL_TEST_EMPTY", "b"}, {"KORVEL_TEST_UNSET", "c"}});
  EXPECT_FALSE(command.env_changes.contains("KORVEL_TEST_SET"));
  EXPECT_EQ(command.env_changes.at("KORVEL_TEST_EMPTY"), "b");
  EXPECT_EQ(command.env_changes.at("KORVEL_TEST_UNSET"), "c");
}

TEST(MemoryAgentCli, StarterDataFolderNeedsHome) {
  peers::TempDir home;
  {
    ScopedEnv h("HOME", home.path().string());
    base::process::Command command;
    ASSERT_TRUE(prepare_opencode_starter_data(command).has_value());
    EXPECT_EQ(command.env_changes.at("XDG_DATA_HOME"), (home.path() / ".korvel-companion" / "opencode-starter").string());
    EXPECT_TRUE(fs::is_directory(home.path() / ".korvel-companion" / "opencode-starter"));
  }
  ScopedEnv h("HOME", std::nullopt);
  ScopedEnv profile("USERPROFILE", home.path().string());
  base::process::Command command;
  EXPECT_EQ(prepare_opencode_starter_data(command).error(), "HOME missing: environment variable not found");
}

TEST(MemoryAgentExact, RunContext) {
  exact_close::CanonicalUuid a, b;
  a.bytes.fill(0xab);
  b.bytes.fill(0x01);
  EXPECT_EQ(exact::build_run_context({a, b, std::nullopt}).dump(),
            R"({"agent_key":"memory-agent","execution_id":")" + a.text() + R"(","memory_model":null,"project_id":")" +
                b.text() + R"("})");
  EXPECT_EQ(exact::build_run_context({a, b, "m"})["memory_model"], "m");
}

}  // namespace
}  // namespace app_lib::companion_core::memory_agent::cli
