#include <fstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app_lib/companion_core/direct_session_claude_holder.hpp"
#include "peers/temp_dir.hpp"

namespace holder = app_lib::companion_core::direct_session_claude_holder;
using holder::ProcessRow;
using holder::PromptOrigin;

namespace {

constexpr const char* kDesktopPrompt =
    R"({"type":"user","entrypoint":"claude-desktop","message":{"role":"user","content":"fix the build"}})";
constexpr const char* kTerminalPrompt =
    R"({"type":"user","entrypoint":"cli","message":{"role":"user","content":[{"type":"text","text":"hi"}]}})";

TEST(ClaudeHolder, LatestGenuinePromptDecides) {
  const std::string after_desktop = std::string(kDesktopPrompt) + "\n" +
      R"({"type":"user","isSidechain":true,"entrypoint":"cli","message":{"content":"x"}})" "\n"
      R"({"type":"user","isMeta":true,"entrypoint":"cli","message":{"content":"x"}})" "\n"
      R"({"type":"user","queueTranscriptOnly":true,"entrypoint":"cli","message":{"content":"x"}})" "\n"
      R"({"type":"user","parent_tool_use_id":"t1","entrypoint":"cli","message":{"content":"x"}})" "\n"
      R"({"type":"user","origin":{"kind":"task-notification"},"entrypoint":"cli","message":{"content":"x"}})" "\n"
      R"({"type":"user","entrypoint":"cli","message":{"content":[{"type":"tool_result","content":"ok"}]}})" "\r\n"
      R"({"type":"user","entrypoint":"cli","message":{"content":"   "}})" "\n"
      R"({"type":"assistant","entrypoint":"cli","message":{"content":"done"}})" "\n"
      "not json\n";
  EXPECT_EQ(holder::last_prompt_entrypoint(after_desktop), PromptOrigin::Desktop);
  EXPECT_EQ(holder::last_prompt_entrypoint(after_desktop + kTerminalPrompt), PromptOrigin::Other);
  EXPECT_EQ(holder::last_prompt_entrypoint(std::string(kTerminalPrompt) + "\r\n" + kDesktopPrompt + "\r\n"),
            PromptOrigin::Desktop);
  EXPECT_EQ(holder::last_prompt_entrypoint(
                R"({"type":"user","isSidechain":false,"parent_tool_use_id":null,"message":{"content":[{"type":"image"}]}})"),
            PromptOrigin::Other);
  EXPECT_EQ(holder::last_prompt_entrypoint(""), PromptOrigin::None);
  EXPECT_EQ(holder::last_prompt_entrypoint("\n\n{}\n"), PromptOrigin::None);
}

TEST(ClaudeHolder, ProcessLines) {
  EXPECT_EQ(holder::parse_process_line("  12 +3   C:\\claude.exe --resume x  "),
            (ProcessRow{12, 3, "C:\\claude.exe --resume x"}));
  EXPECT_EQ(holder::parse_process_line("12\u00a03"), (ProcessRow{12, 3, ""}));
  EXPECT_EQ(holder::parse_process_line("4294967295 0"), (ProcessRow{4294967295u, 0, ""}));
  for (const char* bad : {"", "12", "4294967296 1", "-1 2", "1 x2", "++1 2", "a b c"}) {
    EXPECT_EQ(holder::parse_process_line(bad), std::nullopt) << bad;
  }
  auto rows = holder::parse_process_lines("1 0\r\nbad\n2 1 claude --resume s\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].command_line, "claude --resume s");
}

TEST(ClaudeHolder, ResumeArgumentMustNameExactlyThisSession) {
  const std::string id = "0b6f3c1e-59e4-4b6e-9d3a-2f7c1a8e4d10";
  struct Case {
    std::string command;
    bool held;
  };
  const Case cases[] = {
      {"claude --resume=" + id, true},
      {"claude --resume  \t" + id + " --print", true},
      {"claude --resume \"" + id + "\"", true},
      {"claude \"--resume\" \"" + id + "\"", true},
      {"CLAUDE.EXE --resume " + id, true},
      {"claude --resume " + id + "x", false},
      {"claude --resume-" + id, false},
      {"claude --resume", false},
      {"claude --resume " + id.substr(0, 10), false},
      {"node --resume " + id, false},
      {"claude --continue --resume=other --resume " + id, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holder::match_holder({{500, 1, c.command}}, id, 100), c.held) << c.command;
  }
  // This program's children and grandchildren never hold a session.
  const std::vector<ProcessRow> own = {{100, 1, ""}, {101, 100, "sh"}, {102, 101, "claude --resume " + id}};
  EXPECT_FALSE(holder::match_holder(own, id, 100));
  EXPECT_FALSE(holder::match_holder({{500, 1, "claude --resume "}}, "", 100));
}

class ClaudeHolderFile : public ::testing::Test {
 protected:
  peers::TempDir dir;
  std::filesystem::path transcript = dir / "s.jsonl";
  const std::string id = "0b6f3c1e-59e4-4b6e-9d3a-2f7c1a8e4d10";
  std::vector<ProcessRow> rows = {{500, 1, "claude --resume " + id}};
  int listed = 0;

  void write(const std::string& text) { std::ofstream(transcript, std::ios::binary) << text; }
  bool held() {
    return holder::find_holder_blocking(id, transcript, 100, [&] {
      ++listed;
      return rows;
    });
  }
};

TEST_F(ClaudeHolderFile, ReadsOnlyTheTranscriptsEnd) {
  EXPECT_FALSE(holder::find_holder_blocking(id, std::nullopt, 100, [] { return std::vector<ProcessRow>{}; }));
  EXPECT_FALSE(held());  // no transcript
  write(std::string(kTerminalPrompt) + "\n");
  EXPECT_FALSE(held());
  EXPECT_EQ(listed, 0);  // the process list is not asked for
  write(std::string(kDesktopPrompt) + "\n");
  EXPECT_TRUE(held());
  rows = {{500, 1, "claude --resume other"}};
  EXPECT_FALSE(held());
}

TEST_F(ClaudeHolderFile, WindowOfExactlyTheFileSizeKeepsTheFirstLine) {
  // Exactly 256 KiB: the prompt on the first line is read.
  std::string text = std::string(kDesktopPrompt) + "\n";
  const std::string filler = R"({"type":"assistant","pad":")";
  const std::size_t pad = 262'144 - text.size() - filler.size() - 3;
  text += filler + std::string(pad, 'x') + "\"}\n";
  ASSERT_EQ(text.size(), 262'144u);
  write(text);
  EXPECT_TRUE(held());
  // One byte more: the first window starts inside the prompt's line and drops it; the 8 MiB
  // window reads it whole.
  write("\n" + text);
  EXPECT_TRUE(held());
  // Beyond 8 MiB the prompt is out of reach.
  write(text + std::string(8 * 1024 * 1024, 'x') + "\n");
  EXPECT_FALSE(held());
}

// Starts `sh -c "sleep 60; true" claude --resume <id>` and returns once it has exec'ed: the
// write end of a close-on-exec pipe closes then. `detach`: through a parent that exits at
// once, so the process is adopted outside this program's tree.
pid_t start_resumer(const std::string& id, bool detach) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t first = ::fork();
  if (first == 0) {
    ::close(fds[0]);
    pid_t runner = detach ? ::fork() : 0;
    if (runner == 0) {
      ::execlp("sh", "sh", "-c", "sleep 60; true", "claude", "--resume", id.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(fds[1], &runner, sizeof runner);
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t runner = first;
  if (detach) {
    if (::read(fds[0], &runner, sizeof runner) != static_cast<ssize_t>(sizeof runner)) runner = -1;
    ::waitpid(first, nullptr, 0);
  }
  char byte;
  while (::read(fds[0], &byte, 1) > 0) {
  }
  ::close(fds[0]);
  return runner;
}

std::uint32_t parent_of(pid_t pid) {
  auto rows = holder::host_process_rows();
  for (const auto& r : rows) {
    if (r.pid == static_cast<std::uint32_t>(pid)) return r.parent_pid;
  }
  return 0;
}

TEST_F(ClaudeHolderFile, FindsAProcessOutsideTheOwnTreeInTheRealProcessTable) {
  write(std::string(kDesktopPrompt) + "\n");
  const auto own = static_cast<std::uint32_t>(::getpid());

  const pid_t child = start_resumer(id, false);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(holder::find_holder_blocking(id, transcript, own));  // this program's own child
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  const pid_t outside = start_resumer(id, true);
  ASSERT_GT(outside, 0);
  if (parent_of(outside) == own) {
    ::kill(outside, SIGKILL);
    ::waitpid(outside, nullptr, 0);
    GTEST_SKIP() << "this program adopts orphans (it is the namespace's first process)";
  }
  EXPECT_TRUE(holder::find_holder_blocking(id, transcript, own));
  ::kill(outside, SIGKILL);
}

}  // namespace
