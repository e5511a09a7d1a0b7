#include "peers/fake_agent.hpp"

#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "peers/child_process.hpp"

namespace peers {
namespace {

using nlohmann::json;

class FakeAgentTest : public ::testing::Test {
 protected:
  ChildProcess start(std::vector<std::string> argv) {
    return ChildProcess({.argv = std::move(argv),
                         .env = {{"PATH", agents.path_env()}, {"KORVEL_TEST_MARK", "m1"}},
                         .cwd = agents.dir()});
  }
  FakeAgents agents;
};

TEST_F(FakeAgentTest, RunsByPlainNameAndFollowsItsSteps) {
  agents.add("claude", json{
                           {"record_env", {"KORVEL_TEST_MARK", "KORVEL_ABSENT"}},
                           {"steps",
                            {
                                {{"stdout", "ready"}},
                                {{"stderr", "warming up"}},
                                {{"read_line", {{"echo", "stdout"}}}},
                                {{"wait_for", "go"}},
                                {{"stdout", "got [{{line}}]"}},
                                {{"wait_for_json", {{"method", "turn"}, {"params", {{"n", 2}}}}}},
                                {{"stdout_json", {{"id", "{{json:/id}}"}, {"text", "for {{json:/id}}"}}}},
                                {{"stdout", "no newline"}, {"raw", true}},
                                {{"exit", 7}},
                            }},
                       });
  auto child = start({"claude", "-p", "--output-format", "stream-json"});
  EXPECT_EQ(child.read_stdout_line(), "ready");
  EXPECT_EQ(child.read_stderr_line(), "warming up");
  child.write_stdin("first\n");
  EXPECT_EQ(child.read_stdout_line(), "first");
  child.write_stdin("not yet\nlet us go now\n");
  EXPECT_EQ(child.read_stdout_line(), "got [let us go now]");
  child.write_stdin(R"({"method":"turn","id":41,"params":{"n":1}})" "\n");
  child.write_stdin("not json\n");
  child.write_stdin(R"({"method":"turn","id":42,"params":{"n":2,"x":true}})" "\n");
  EXPECT_EQ(child.read_stdout_line(), R"({"id":42,"text":"for 42"})");
  EXPECT_EQ(child.read_stdout_to_end(), "no newline");
  EXPECT_EQ(child.wait(), 7);

  auto runs = agents.runs("claude");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].pid, child.pid());
  EXPECT_EQ(runs[0].argv,
            (std::vector<std::string>{"claude", "-p", "--output-format", "stream-json"}));
  EXPECT_EQ(runs[0].cwd, std::filesystem::canonical(agents.dir()).string());
  EXPECT_EQ(runs[0].env, (json{{"KORVEL_TEST_MARK", "m1"}, {"KORVEL_ABSENT", nullptr}}));
  EXPECT_EQ(runs[0].stdin_lines.size(), 6u);
  EXPECT_EQ(runs[0].stdin_lines.front(), "first");
  EXPECT_EQ(runs[0].exit_code, 7);
}

TEST_F(FakeAgentTest, EndOfInputHangAndSignals) {
  agents.add("codex", json{{"eof_exit_code", 5}, {"steps", {{{"repeat", {{{"read_line", {{"echo", "stdout"}}}}}}}}}});
  agents.add("hanger", json{{"steps", {{{"stdout", "up"}}, {{"hang", true}}}}});
  agents.add("crasher", json{{"steps", {{{"raise", SIGSEGV}}}}});
  agents.add("quiet", json::object(), FakeAgents::Install::Copy);

  auto codex = start({"codex", "exec"});
  codex.write_stdin("a\nb\n");
  EXPECT_EQ(codex.read_stdout_line(), "a");
  EXPECT_EQ(codex.read_stdout_line(), "b");
  codex.close_stdin();
  EXPECT_EQ(codex.wait(), 5);
  EXPECT_EQ(agents.runs("codex").at(0).stdin_lines, (std::vector<std::string>{"a", "b"}));

  auto hanger = start({"hanger"});
  EXPECT_EQ(hanger.read_stdout_line(), "up");
  EXPECT_THROW(hanger.wait(std::chrono::milliseconds(1)), WaitTimeout);
  hanger.kill(SIGTERM);
  EXPECT_EQ(hanger.wait(), 128 + SIGTERM);
  EXPECT_EQ(agents.runs("hanger").at(0).exit_code, std::nullopt);

  auto crasher = start({"crasher"});
  EXPECT_EQ(crasher.wait(), 128 + SIGSEGV);

  EXPECT_FALSE(std::filesystem::is_symlink(agents.dir() / "quiet"));
  auto quiet = start({"quiet"});
  EXPECT_EQ(quiet.wait(), 0);
  EXPECT_EQ(agents.runs("quiet").at(0).exit_code, 0);
}

TEST_F(FakeAgentTest, CasesChooseStepsByArguments) {
  agents.add("claude", json{
                           {"exit_code", 4},
                           {"steps", {{{"stdout", "default"}}}},
                           {"cases",
                            {
                                {{"args_contain", {"--version"}}, {"steps", {{{"stdout", "2.1.0 (Claude Code)"}}}}, {"exit_code", 0}},
                                {{"args_contain", {"-p", "--resume"}}, {"steps", {{{"stdout", "resumed"}}}}},
                            }},
                       });
  struct Case {
    std::vector<std::string> argv;
    std::string out;
    int code;
  };
  const Case cases[] = {
      {{"claude", "--version"}, "2.1.0 (Claude Code)", 0},
      {{"claude", "--resume", "abc", "-p"}, "resumed", 4},
      {{"claude", "-p"}, "default", 4},
      {{"claude", "--version=x"}, "default", 4},
  };
  for (const auto& c : cases) {
    auto child = start(c.argv);
    EXPECT_EQ(child.read_stdout_line(), c.out) << c.argv.at(1);
    EXPECT_EQ(child.wait(), c.code) << c.argv.at(1);
  }
}

TEST_F(FakeAgentTest, ScriptsCanChangeBetweenRunsAndBadScriptsFailLoudly) {
  agents.add("claude", json{{"steps", {{{"stdout", "one"}}}}});
  {
    auto child = start({"claude"});
    EXPECT_EQ(child.read_stdout_line(), "one");
    EXPECT_EQ(child.wait(), 0);
  }
  agents.set_script("claude", json{{"steps", {{{"stdout", "two"}}}}, {"exit_code", 3}});
  {
    auto child = start({"claude"});
    EXPECT_EQ(child.read_stdout_line(), "two");
    EXPECT_EQ(child.wait(), 3);
  }
  EXPECT_EQ(agents.runs("claude").size(), 2u);

  agents.set_script("claude", json{{"steps", {{{"no_such_step", 1}}}}});
  auto bad = start({"claude"});
  EXPECT_NE(bad.read_stderr_to_end().find("unknown step"), std::string::npos);
  EXPECT_EQ(bad.wait(), 2);

  std::filesystem::remove(agents.dir() / "claude.script.json");
  auto missing = start({"claude"});
  EXPECT_NE(missing.read_stderr_to_end().find("no script"), std::string::npos);
  EXPECT_EQ(missing.wait(), 2);

  EXPECT_THROW(start({"not-installed-anywhere"}), std::runtime_error);
}

}  // namespace
}  // namespace peers
