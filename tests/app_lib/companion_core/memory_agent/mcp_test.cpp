#include "app_lib/companion_core/memory_agent/mcp.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app_lib/companion_core/event_receiver/held_address.hpp"
#include "app_lib/companion_core/event_receiver/token.hpp"
#include "peers/temp_dir.hpp"

namespace app_lib::companion_core::memory_agent::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string er_token() { return event_receiver::execution_token("exec-1"); }

exact_close::CanonicalUuid uuid(std::uint8_t n) {
  exact_close::CanonicalUuid u;
  u.bytes.fill(n);
  return u;
}

class MemoryMcpTest : public ::testing::Test {
 protected:
  MemoryMcpTest() {
    fs::create_directories(dir.path() / "mcp" / "memory" / "dist");
    std::ofstream(dir.path() / "mcp" / "memory" / "dist" / "index.js") << "//";
    context.api_url = "https://api.example.com/api/v1/";
    context.account_token = "tok-9";
    context.mcp_servers_dir = dir.path() / "mcp";
    context.event_receiver_port = 4321;
  }
  std::string script() const { return (dir.path() / "mcp" / "memory" / "dist" / "index.js").string(); }

  peers::TempDir dir;
  event_receiver::HeldPort held_port{4321};
  MemoryContext context;
  const json run_context = {{"execution_id", "exec-1"}, {"project_id", 42}};
};

TEST_F(MemoryMcpTest, EntryModes) {
  const ExactIds ids{uuid(0xab), uuid(0xcd)};
  auto exact = memory_server_entry(context, run_context, ids, false).value();
  EXPECT_EQ(exact.command, "node");
  EXPECT_EQ(exact.args, std::vector<std::string>{script()});
  const std::map<std::string, std::string> common{{"KORVEL_AGENT_KEY", "memory-agent"},
                                                  {"KORVEL_API_KEY", "tok-9"},
                                                  {"KORVEL_API_URL", "https://api.example.com/api/v1"},
                                                  {"KORVEL_DESKTOP_TOKEN", er_token()},
                                                  {"KORVEL_EVENT_URL", "http://127.0.0.1:4321"},
                                                  {"KORVEL_EXECUTION_ID", "exec-1"},
                                                  {"KORVEL_PROJECT_ID", ""}};
  auto with = [&](std::map<std::string, std::string> extra) {
    auto all = common;
    all.insert(extra.begin(), extra.end());
    return all;
  };
  EXPECT_EQ(exact.env, with({{"KORVEL_CLOSE_ID", uuid(0xab).text()},
                             {"KORVEL_EXTRACTION_LEASE_ID", uuid(0xcd).text()},
                             {"KORVEL_MEMORY_PROTOCOL_VERSION", "2"}}));
  EXPECT_EQ(memory_server_entry(context, run_context, std::nullopt, true)->env,
            with({{"KORVEL_MEMORY_CAPTURE_MODE", "1"}}));
  EXPECT_EQ(memory_server_entry(context, json(nullptr), std::nullopt, false)->env.size(), 7u);

  context.mcp_servers_dir = dir.path() / "nowhere";
  EXPECT_EQ(memory_server_entry(context, run_context, ids, true).error(), "memory MCP mode cannot be exact and capture");
  EXPECT_EQ(memory_server_entry(context, run_context, std::nullopt, false).error(),
            "memory MCP server not found at " + (dir.path() / "nowhere" / "memory" / "dist" / "index.js").string());
  context.mcp_servers_dir = dir.path() / "mcp";
  context.api_url = "https://api.example.com";
  EXPECT_EQ(memory_server_entry(context, run_context, std::nullopt, false)->env.at("KORVEL_API_URL"),
            "https://api.example.com/api/v1");
}

TEST_F(MemoryMcpTest, ServersFileIsPrivateAndGoesWithItsOwner) {
  auto entry = memory_server_entry(context, run_context, std::nullopt, false).value();
  auto first = write_mcp_servers_file(entry, dir.path()).value();
  auto second = write_mcp_servers_file(entry, dir.path()).value();
  EXPECT_NE(first.path(), second.path());
  EXPECT_TRUE(first.path().filename().string().starts_with("korvel-memory-mcp-"));
  EXPECT_EQ(first.path().extension(), ".json");
  EXPECT_EQ(peers::mode_of(first.path()) & 0777, 0600u);
  EXPECT_EQ(peers::mode_of(first.path().parent_path()) & 0777, 0700u);
  std::ifstream in(first.path());
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"mcpServers":{"korvel-memory":{"args":[")" + script() +
                      R"("],"command":"node","env":{"KORVEL_AGENT_KEY":"memory-agent","KORVEL_API_KEY":"tok-9",)"
                      R"("KORVEL_API_URL":"https://api.example.com/api/v1","KORVEL_DESKTOP_TOKEN":")" + er_token() +
                      R"(","KORVEL_EVENT_URL":"http://127.0.0.1:4321",)"
                      R"("KORVEL_EXECUTION_ID":"exec-1","KORVEL_PROJECT_ID":""}}}})");
  const fs::path folder = first.path().parent_path();
  first.remove();
  EXPECT_FALSE(fs::exists(folder));
  {
    McpConfigFile moved = std::move(second);
    EXPECT_TRUE(fs::exists(moved.path()));
  }
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) left += e.path().filename().string().starts_with("korvel-memory-mcp-");
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(write_mcp_servers_file(entry, dir.path() / "missing").error().rfind("create memory MCP config: ", 0), 0u);
}

// What a crashed run left is told from a live run's by the lock the live run holds: at start the
// leftover's configuration (its token) goes and the id it names stays for the revocation.
TEST_F(MemoryMcpTest, AtStartOnlyCrashedRunsConfigurationsGo) {
  auto entry = memory_server_entry(context, run_context, std::nullopt, false).value();
  auto live = write_mcp_servers_file(entry, dir.path(), "id-live").value();
  const fs::path live_folder = live.path().parent_path();
  std::ifstream id_in(live_folder / "token-id");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(id_in)), {}), "id-live");
  EXPECT_EQ(peers::mode_of(live_folder / "token-id") & 0777, 0600u);

  // A crashed run's folder: the same files, no lock held.
  const fs::path crashed = dir / (std::string(kMcpFilePrefix) + "crashed");
  fs::create_directory(crashed);
  std::ofstream(crashed / (crashed.filename().string() + ".json")) << R"({"mcpServers":{}})";
  std::ofstream(crashed / "token-id") << "id-crashed";
  // Look-alikes that are no leftovers: a file, and a link to a folder elsewhere.
  peers::TempDir elsewhere;
  std::ofstream(elsewhere / "korvel-memory-mcp-x.json") << "{}";
  fs::create_directory_symlink(elsewhere.path(), dir / (std::string(kMcpFilePrefix) + "x"));
  std::ofstream(dir / (std::string(kMcpFilePrefix) + "file")) << "{}";

  EXPECT_EQ(remove_leftover_mcp_configs(dir.path()), 1u);
  EXPECT_FALSE(fs::exists(crashed / (crashed.filename().string() + ".json")));
  EXPECT_TRUE(fs::exists(crashed / "token-id"));
  EXPECT_TRUE(fs::exists(live.path()));
  EXPECT_TRUE(fs::exists(elsewhere / "korvel-memory-mcp-x.json"));

  std::vector<std::string> revoked;
  EXPECT_EQ(settle_leftover_mcp_folders(dir.path(), [&](const std::string& id) { revoked.push_back(id); return true; }),
            1u);
  EXPECT_EQ(revoked, std::vector<std::string>{"id-crashed"});
  EXPECT_FALSE(fs::exists(crashed));
  // Once the live run lets go, its folder is gone too: nothing is left to settle.
  live.remove();
  EXPECT_FALSE(fs::exists(live_folder));
  EXPECT_EQ(settle_leftover_mcp_folders(dir.path(), [](const std::string&) { return true; }), 0u);
}

TEST(MemoryMcpTokenIds, OnlyIdsThatStayOneSegmentOfTheRevokePath) {
  for (std::string_view id : {"a", "tok_1-2.3", "0f8fad5b-d9cb-469f-a165-70867728950e", "A~b+c=d"})
    EXPECT_TRUE(is_token_id(id)) << id;
  for (std::string_view id : {"", ".", "..", "a/b", "a\\b", "a?b", "a#b", "a%2f", "a b", "a\nb", "\x7f", "caf\xc3\xa9"})
    EXPECT_FALSE(is_token_id(id)) << id;
  EXPECT_TRUE(is_token_id(std::string(256, 'a')));
  EXPECT_FALSE(is_token_id(std::string(257, 'a')));
}

TEST_F(MemoryMcpTest, CodexConfigurationText) {
  MemoryServerEntry entry{"node", {R"(C:\mcp\index.js)"}, {{"KORVEL_API_KEY", R"(a"b)"}, {"Odd Name", "v"}}};
  const std::string tail = "[features]\nshell_tool = false\napps = false\nplugins = false\n\n"
                           "[mcp_servers.\"korvel-memory\"]\ndefault_tools_approval_mode = \"approve\"\n"
                           "default_tools_enabled = true\ncommand = \"node\"\n"
                           R"(args = ["C:\\mcp\\index.js"])"
                           "\n"
                           R"(env = { KORVEL_API_KEY = "a\"b", "Odd Name" = "v" })"
                           "\n";
  const std::string head = "# Generated by the Korvel memory agent for this run only.\n"
                           "approval_policy = \"never\"\nweb_search = \"disabled\"\n";
  EXPECT_EQ(codex_memory_config(entry, std::nullopt),
            head + "model_reasoning_effort = \"low\"\nservice_tier = \"fast\"\n\n" + tail);
  EXPECT_EQ(codex_memory_config(entry, CodexModelChoice{"m", std::nullopt}), head + "service_tier = \"fast\"\n\n" + tail);
  EXPECT_EQ(codex_memory_config(entry, CodexModelChoice{"m", "xhigh"}),
            head + "model_reasoning_effort = \"xhigh\"\nservice_tier = \"fast\"\n\n" + tail);
  MemoryServerEntry bare{"node", {}, {}};
  const std::string text = codex_memory_config(bare, std::nullopt);
  EXPECT_NE(text.find("\nargs = []\nenv = {  }\n"), std::string::npos);
}

TEST_F(MemoryMcpTest, OpenRouterAndOpenCodeModels) {
  EXPECT_EQ(openrouter_memory_model(context), std::nullopt);
  context.managed_env = {{"OPENROUTER_API_KEY", ""}};
  EXPECT_EQ(openrouter_memory_model(context), "qwen/qwen3.8-flash");
  context.managed_env["KORVEL_OPENCODE_OPENROUTER_MODEL"] = "";
  EXPECT_EQ(openrouter_memory_model(context), "qwen/qwen3.8-flash");
  context.managed_env["KORVEL_OPENCODE_OPENROUTER_MODEL"] = " my/model ";
  EXPECT_EQ(openrouter_memory_model(context), " my/model ");
  context.managed_env.erase("KORVEL_OPENCODE_OPENROUTER_MODEL");

  const std::vector<json> none;
  const std::vector<json> catalogue{{{"provider", "opencode"}, {"id", "kimi-k2"}},
                                    {{"provider", "opencode"}, {"id", "qwen3-flash"}, {"free", true}}};
  EXPECT_EQ(route_opencode_memory_model("sonnet", true, context, none).value(), "openrouter/qwen/qwen3.8-flash");
  EXPECT_EQ(route_opencode_memory_model("sonnet", false, context, none).value(), "opencode/claude-sonnet-5");
  EXPECT_EQ(route_opencode_memory_model("acme/x", false, context, none).value(), "acme/x");
  EXPECT_EQ(route_opencode_memory_model(std::nullopt, false, context, none).value(), std::nullopt);
  EXPECT_EQ(route_opencode_memory_model("", false, context, catalogue).value(), "opencode/kimi-k2");
  context.managed_env.clear();
  EXPECT_EQ(route_opencode_memory_model(std::nullopt, true, context, none).error(), kNoStarterCredentials);
  EXPECT_EQ(route_opencode_memory_model("haiku", true, context, none).value(), "opencode/claude-haiku-4-5");
}

TEST_F(MemoryMcpTest, OpenCodeConfiguration) {
  MemoryServerEntry entry{"node", {"/srv/index.js"}, {{"KORVEL_API_KEY", "tok"}}};
  const json plain = opencode_memory_config(entry, "/skills/SKILL.md", std::nullopt, false, context);
  EXPECT_EQ(plain.dump(),
            R"({"instructions":["/skills/SKILL.md"],"mcp":{"korvel-memory":{"command":["node","/srv/index.js"],)"
            R"("environment":{"KORVEL_API_KEY":"tok"},"type":"local"}},"permission":{"bash":"deny","doom_loop":"deny",)"
            R"("edit":"deny","external_directory":"deny","glob":"deny","grep":"deny","list":"deny","mcp":"allow",)"
            R"("read":"deny","webfetch":"deny","websearch":"deny","write":"deny"}})");
  context.managed_env = {{"OPENROUTER_API_KEY", "secret"}, {"OPENROUTER_API_BASE", ""}};
  // Another OpenCode never gets the provider, even with a key.
  EXPECT_FALSE(opencode_memory_config(entry, "/s", "m", false, context).contains("provider"));
  const json starter = opencode_memory_config(entry, "/s", "openrouter/qwen/qwen3.8-flash", true, context);
  EXPECT_EQ(starter["model"], "openrouter/qwen/qwen3.8-flash");
  EXPECT_EQ(starter["provider"].dump(),
            R"({"openrouter":{"models":{"qwen/qwen3.8-flash":{"name":"qwen/qwen3.8-flash"}},"name":"OpenRouter",)"
            R"("npm":"@ai-sdk/openai-compatible","options":{"apiKey":"{env:OPENROUTER_API_KEY}",)"
            R"("baseURL":"https://openrouter.ai/api/v1"}}})");
  EXPECT_EQ(starter.dump().find("secret"), std::string::npos);
  context.managed_env["OPENROUTER_API_BASE"] = "https://proxy.example/v1";
  EXPECT_EQ(opencode_memory_config(entry, "/s", std::nullopt, true, context)["provider"]["openrouter"]["options"]["baseURL"],
            "https://proxy.example/v1");
}

TEST(MemoryMcpModels, CodexSmallModelChoice) {
  EXPECT_EQ(choose_codex_memory_model(std::nullopt), std::nullopt);
  const std::vector<json> catalogue{
      {{"id", "gpt-minimal"}, {"reasoning_efforts", {"low"}}},
      {{"id", "gpt-7.mini"}, {"reasoning_efforts", {"high", "low", "medium"}}},
      {{"id", "gpt-7-nano"}, {"reasoning_efforts", {"xhigh"}}},
  };
  EXPECT_EQ(choose_codex_memory_model(catalogue), (CodexModelChoice{"gpt-7.mini", "low"}));
  EXPECT_EQ(choose_codex_memory_model(std::vector<json>{catalogue[2]}), (CodexModelChoice{"gpt-7-nano", "xhigh"}));
  EXPECT_EQ(choose_codex_memory_model(std::vector<json>{{{"id", "mini"}}}), (CodexModelChoice{"mini", std::nullopt}));
  EXPECT_EQ(choose_codex_memory_model(std::vector<json>{catalogue[0]}), std::nullopt);
  EXPECT_EQ(requested_codex_model("gpt-7"), (CodexModelChoice{"gpt-7", "low"}));
  MemoryContext context;
  context.account_token = "account";
  context.search_path = "/bin";
  const MemoryContext run = with_run_api_key(context, "tok");
  EXPECT_EQ(run.account_token, "tok");
  EXPECT_EQ(run.search_path, "/bin");
}

}  // namespace
}  // namespace app_lib::companion_core::memory_agent::mcp
