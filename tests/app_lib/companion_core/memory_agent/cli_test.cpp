#include "app_lib/companion_core/memory_agent/cli.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "peers/temp_dir.hpp"

namespace app_lib::companion_core::memory_agent::cli {
namespace {

using nlohmann::json;

class CandidateTest : public ::testing::Test {
 protected:
  CandidateTest() {
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "resources");
  }

  std::filesystem::path program(std::string_view name) {
    auto path = dir / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::filesystem::path starter() {
    auto path = dir / "resources" / "opencode";
    std::ofstream(path) << "starter";
    return path;
  }
  MemoryAgentRunSettings settings(bool with_starter) {
    MemoryAgentRunSettings s;
    s.child_path = (dir / "empty").string() + ":" + (dir / "bin").string();
    if (with_starter) s.starter_opencode = dir / "resources" / "opencode";
    return s;
  }

  peers::TempDir dir{"korvel-memory-agent"};
};

std::vector<CandidateKind> kinds(const std::vector<MemoryAgentCandidate>& list) {
  std::vector<CandidateKind> out;
  for (const auto& c : list) out.push_back(kind_of(c));
  return out;
}

TEST_F(CandidateTest, NothingFoundGivesNoCandidates) {
  EXPECT_TRUE(candidate_runtimes(settings(true), json::object()).empty());
  EXPECT_TRUE(candidate_runtimes(settings(false), json::object()).empty());
}

TEST_F(CandidateTest, AllFoundInFixedOrder) {
  auto opencode = program("opencode");
  auto codex = program("codex");
  auto claude = program("claude");
  starter();
  auto list = candidate_runtimes(settings(true), json::object());
  ASSERT_EQ(kinds(list), (std::vector{CandidateKind::Claude, CandidateKind::Codex, CandidateKind::OpenCode}));
  EXPECT_EQ(std::get<ClaudeCandidate>(list[0]).path, claude);
  EXPECT_EQ(std::get<CodexCandidate>(list[1]).path, codex);
  EXPECT_EQ(std::get<OpenCodeCandidate>(list[2]).path, opencode.string());
  EXPECT_FALSE(std::get<OpenCodeCandidate>(list[2]).starter);
}

TEST_F(CandidateTest, StarterRuntimeSourceTakesTheStarterOverTheInstalledOne) {
  program("opencode");
  auto shipped = starter();
  auto list = candidate_runtimes(settings(true), json{{"runtime_source", "korvel_starter"}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(std::get<OpenCodeCandidate>(list[0]).path, shipped.string());
  EXPECT_TRUE(std::get<OpenCodeCandidate>(list[0]).starter);

  // Without a starter file, nothing stands in for it.
  std::filesystem::remove(shipped);
  EXPECT_TRUE(candidate_runtimes(settings(true), json{{"runtime_source", "korvel_starter"}}).empty());
}

TEST_F(CandidateTest, StarterIsTheFallbackAndMustBeAFile) {
  auto shipped = starter();
  auto list = candidate_runtimes(settings(true), json{{"runtime_source", "installed"}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(std::get<OpenCodeCandidate>(list[0]).starter);

  std::filesystem::remove(shipped);
  std::filesystem::create_directories(shipped);
  EXPECT_TRUE(candidate_runtimes(settings(true), json::object()).empty());
}

TEST(PreferRuntime, SwapsThePreferredKindToTheFront) {
  std::vector<MemoryAgentCandidate> list{ClaudeCandidate{"/c"}, CodexCandidate{"/x"}, OpenCodeCandidate{"/o", false}};
  auto preferred = list;
  prefer_runtime(preferred, CandidateKind::OpenCode);
  EXPECT_EQ(kinds(preferred), (std::vector{CandidateKind::OpenCode, CandidateKind::Codex, CandidateKind::Claude}));

  auto unchanged = list;
  prefer_runtime(unchanged, std::nullopt);
  EXPECT_EQ(kinds(unchanged), kinds(list));

  std::vector<MemoryAgentCandidate> two{ClaudeCandidate{"/c"}, CodexCandidate{"/x"}};
  prefer_runtime(two, CandidateKind::OpenCode);
  EXPECT_EQ(kinds(two), (std::vector{CandidateKind::Claude, CandidateKind::Codex}));

  std::vector<MemoryAgentCandidate> none;
  prefer_runtime(none, CandidateKind::Codex);
  EXPECT_TRUE(none.empty());
}

TEST(OpenCodeModelId, Aliases) {
  struct Case {
    std::string_view in, out;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"free", "opencode/mimo-v2.5-free"},
           {"free-fast", "opencode/mimo-v2.5-free"},
           {"free-mini", "opencode/mimo-v2.5-free"},
           {"minimax-m2.5-free", "opencode/mimo-v2.5-free"},
           {"qwen3.6-plus-free", "opencode/mimo-v2.5-free"},
           {"trinity-large-preview-free", "opencode/mimo-v2.5-free"},
           {"nemotron-3-super-free", "opencode/nemotron-3-ultra-free"},
           {"opus", "opencode/claude-opus-4-6"},
           {"sonnet", "opencode/claude-sonnet-5"},
           {"haiku", "opencode/claude-haiku-4-5"},
           {"fable", "opencode/claude-fable-5"},
           {"Sonnet", "opencode/Sonnet"},
           {"openrouter/qwen/qwen3", "openrouter/qwen/qwen3"},
           {"kimi-k2", "opencode/kimi-k2"},
           {"", "opencode/"},
       }) {
    EXPECT_EQ(opencode_model_id(c.in), c.out) << c.in;
  }
}

TEST(DefaultOpenCodeModel, ProviderOrderAndPreferences) {
  auto entry = [](std::string id, std::string provider, json free = nullptr) {
    json e{{"id", id}, {"provider", provider}};
    if (!free.is_null()) e["free"] = free;
    return e;
  };
  struct Case {
    std::string name;
    std::vector<json> catalogue;
    std::optional<std::string> model;
  };
  std::vector<Case> cases{
      {"empty", {}, std::nullopt},
      {"other providers only", {entry("a", "anthropic")}, std::nullopt},
      {"all opencode-go free falls through",
       {entry("go-qwen", "opencode-go", true), entry("plain", "opencode"), entry("r", "openrouter")},
       "plain"},
      {"opencode-go first",
       {entry("o", "opencode"), entry("g1", "opencode-go"), entry("g2", "opencode-go", false)},
       "g1"},
      {"qwen flash before qwen",
       {entry("Kimi-K2", "opencode"), entry("qwen-max", "opencode"), entry("Qwen3-Flash", "opencode")},
       "Qwen3-Flash"},
      {"qwen before kimi", {entry("kimi-k2", "opencode"), entry("qwen-max", "opencode")}, "qwen-max"},
      {"kimi before first", {entry("glm", "opencode"), entry("KIMI-k2", "opencode")}, "KIMI-k2"},
      {"first otherwise", {entry("glm", "openrouter"), entry("deepseek", "openrouter")}, "glm"},
      {"free not a boolean counts as not free", {entry("x", "opencode", "yes")}, "x"},
      {"entries without string id or provider are skipped",
       {json{{"id", 5}, {"provider", "opencode"}}, json{{"id", "p"}, {"provider", 1}}, json("junk"),
        entry("ok", "openrouter")},
       "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_opencode_model(c.catalogue), c.model) << c.name;
  }
  std::vector<json> mixed{entry("a", "opencode"), entry("b", "opencode", true), entry("c", "opencode", false),
                          entry("d", "openrouter")};
  EXPECT_EQ(provider_model_ids(mixed, "opencode"), (std::vector<std::string>{"a", "c"}));
}

TEST(ErrorEvents, CodexAndOpenCodeRules) {
  std::string output =
      "not json\n"
      "{\"type\":5}\n"
      "{\"type\":\"item.started\"}\n"
      "{\"type\":\"stream_error\",\"message\":\"boom\"}\n"
      "{\"type\":\"error\",\"message\":\"second\"}\n";
  EXPECT_EQ(codex_error_event(output), "Codex error event: {\"type\":\"stream_error\",\"message\":\"boom\"}");
  EXPECT_EQ(opencode_error_event(output), "OpenCode error event: {\"type\":\"error\",\"message\":\"second\"}");

  EXPECT_EQ(codex_error_event("{\"type\":\"turn.failed\"}"), "Codex error event: {\"type\":\"turn.failed\"}");
  EXPECT_EQ(opencode_error_event("{\"type\":\"turn.failed\"}\n{\"type\":\"session.error\"}"), std::nullopt);
  EXPECT_EQ(codex_error_event("{\"type\":\"done\"}\n"), std::nullopt);
  EXPECT_EQ(codex_error_event(""), std::nullopt);

  std::string long_line = "{\"type\":\"error\",\"m\":\"" + std::string(800, 'x') + "\"}";
  auto event = codex_error_event(long_line);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, "Codex error event: " + long_line.substr(0, 500));

  // Characters, not bytes; an invalid byte on the line is replaced, not fatal.
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "é";
  std::string accented = "{\"type\":\"error\",\"m\":\"" + accents + "\"}";
  auto cut = opencode_error_event(accented);
  ASSERT_TRUE(cut);
  std::string expected = "{\"type\":\"error\",\"m\":\"";
  for (std::size_t i = expected.size(); i < 500; ++i) expected += "é";
  EXPECT_EQ(*cut, "OpenCode error event: " + expected);
  EXPECT_EQ(opencode_error_event("\xff\n{\"type\":\"error\"}"), "OpenCode error event: {\"type\":\"error\"}");
}

TEST(AllCandidatesFailed, JoinsAndCuts) {
  EXPECT_EQ(all_candidates_failed({}), "all memory agent CLI candidates failed");
  std::vector<std::string> two{"claude: exit 1", "codex: not signed in"};
  EXPECT_EQ(all_candidates_failed(two), "claude: exit 1 | codex: not signed in");
  std::vector<std::string> twenty(20, std::string(200, 'f'));
  auto summary = all_candidates_failed(twenty);
  EXPECT_EQ(summary.size(), 2000u);
  EXPECT_EQ(summary.substr(200, 3), " | ");
}

TEST(Toml, QuotesKeysAndEntries) {
  EXPECT_EQ(toml_quote(R"(C:\tools\"x")"), R"("C:\\tools\\\"x\"")");
  EXPECT_EQ(toml_quote("line\nnext\ttab\x01"), "\"line\\nnext\ttab\\u0001\"");
  EXPECT_EQ(toml_key("korvel-memory"), "korvel-memory");
  EXPECT_EQ(toml_key("Key_9"), "Key_9");
  EXPECT_EQ(toml_key("a.b"), "\"a.b\"");
  EXPECT_EQ(toml_key("a b"), "\"a b\"");
  EXPECT_EQ(toml_key(""), "\"\"");
  EXPECT_EQ(toml_key("é"), "\"é\"");

  json env{{"PATH", "/usr/bin"}, {"NUM", 5}, {"a.b", "x\"y"}, {"FLAG", true}, {"NONE", nullptr}};
  EXPECT_EQ(toml_string_entries(env), (std::vector<std::string>{R"(PATH = "/usr/bin")", R"("a.b" = "x\"y")"}));
  EXPECT_TRUE(toml_string_entries(json::array({"x"})).empty());
}

TEST(NonEmptyStringField, OnlyNonEmptyStrings) {
  json v{{"a", "x"}, {"blank", " "}, {"empty", ""}, {"num", 1}, {"null", nullptr}};
  EXPECT_EQ(non_empty_string_field(v, "a"), "x");
  EXPECT_EQ(non_empty_string_field(v, "blank"), " ");
  EXPECT_EQ(non_empty_string_field(v, "empty"), std::nullopt);
  EXPECT_EQ(non_empty_string_field(v, "num"), std::nullopt);
  EXPECT_EQ(non_empty_string_field(v, "null"), std::nullopt);
  EXPECT_EQ(non_empty_string_field(v, "missing"), std::nullopt);
  EXPECT_EQ(non_empty_string_field(json("a"), "a"), std::nullopt);
}

}  // namespace
}  // namespace app_lib::companion_core::memory_agent::cli
