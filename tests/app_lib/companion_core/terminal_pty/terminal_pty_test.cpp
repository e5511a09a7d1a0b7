#include "app_lib/companion_core/terminal_pty/terminal_pty.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app_lib/companion_core/terminal_pty/terminal_fixture.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"

namespace {

namespace tp = app_lib::companion_core::terminal_pty;
using terminal_test::EventLog;
using terminal_test::Received;
using terminal_test::TerminalTest;
using nlohmann::json;

bool ends_within(pid_t pid, int timeout_ms) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // already gone
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, timeout_ms) == 1;
  ::close(fd);
  return ended;
}

pid_t pid_after(const std::string& text, std::string_view marker) {
  auto at = text.find(marker);
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::stol(text.substr(at + marker.size())));
}

TEST_F(TerminalTest, CommandOutputAndExitArriveInOrderThenTheSessionIsGone) {
  auto created = tp::create_session(app, *sessions, request("t1", "printf 'one\\n'; printf 'two\\n'; exit 5"));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->status, "running");
  EXPECT_EQ(created->command, "printf 'one\\n'; printf 'two\\n'; exit 5");
  EXPECT_EQ(created->cwd, std::filesystem::current_path().string());

  log->wait_for([](const auto& ev) { return !EventLog::named(ev, "terminal_exit").empty(); });
  auto events = log->snapshot();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().name, "terminal_status");
  EXPECT_EQ(events.front().payload.dump(),
            json({{"session_id", "t1"}, {"status", "running"}, {"cwd", created->cwd}, {"command", created->command}})
                .dump());
  EXPECT_EQ(events.back().name, "terminal_exit");
  EXPECT_EQ(events.back().payload, json({{"session_id", "t1"}, {"exit_code", 5}}));
  EXPECT_EQ(EventLog::output(events, "t1"), "one\r\ntwo\r\n");
  EXPECT_EQ(EventLog::named(events, "terminal_status").size(), 1u);  // an ending child sends no status
  EXPECT_EQ(tp::session_status(*sessions, "t1")->status, "stopped");
}

// A character split between two reads arrives whole; ill-formed bytes become U+FFFD.
TEST_F(TerminalTest, OutputIsUtf8EvenWhenACharacterIsSplitBetweenReads) {
  ASSERT_TRUE(tp::create_session(app, *sessions,
                                 request("u", "stty -echo; printf 'A\\342\\202'; read x; printf '\\254B\\377\\n'")));
  ASSERT_TRUE(log->wait_for_output("u", "A"));
  ASSERT_TRUE(tp::write_input(*sessions, "u", "go\n"));
  log->wait_for([](const auto& ev) { return !EventLog::named(ev, "terminal_exit").empty(); });
  auto outputs = EventLog::named(log->snapshot(), "terminal_output");
  ASSERT_GE(outputs.size(), 2u);
  EXPECT_EQ(outputs.front().payload["chunk"], "A");  // the first read held back the unfinished bytes
  EXPECT_EQ(EventLog::output(log->snapshot(), "u"), "A\xE2\x82\xAC" "B\xEF\xBF\xBD\r\n");
}

TEST_F(TerminalTest, ResizeIsSeenByTheChildAndZeroCountsAsOne) {
  auto req = request("r", "/bin/sh");
  req.rows = 30;
  req.cols = 100;
  ASSERT_TRUE(tp::create_session(app, *sessions, req));
  ASSERT_TRUE(tp::write_input(*sessions, "r", "stty size\n"));
  ASSERT_TRUE(log->wait_for_output("r", "30 100\r\n"));
  ASSERT_TRUE(tp::resize_session(*sessions, "r", 0, 0));
  ASSERT_TRUE(tp::write_input(*sessions, "r", "stty size\n"));
  ASSERT_TRUE(log->wait_for_output("r", "1 1\r\n"));
  ASSERT_TRUE(tp::resize_session(*sessions, "r", 40, 120));
  ASSERT_TRUE(tp::write_input(*sessions, "r", "stty size\n"));
  ASSERT_TRUE(log->wait_for_output("r", "40 120\r\n"));
}

TEST_F(TerminalTest, DefaultsSizeFolderAndShell) {
  ::unsetenv("SHELL");
  auto created = tp::create_session(app, *sessions, request("d"));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->command, std::string(tp::kFallbackShell));
  EXPECT_EQ(created->cwd, std::filesystem::current_path().string());
  ASSERT_TRUE(tp::write_input(*sessions, "d", "stty size; echo TERM=$TERM\n"));
  ASSERT_TRUE(log->wait_for_output("d", "24 80\r\n"));
  ASSERT_TRUE(log->wait_for_output("d", "TERM=xterm-256color"));
}

TEST_F(TerminalTest, OneWordWithBlanksRunsDirectlyAndKeepsItsBlanks) {
  peers::TempDir dir;
  auto req = request("w", "  /bin/sh  ");
  req.cwd = dir.path().string();
  auto created = tp::create_session(app, *sessions, req);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->command, "  /bin/sh  ");
  EXPECT_EQ(created->cwd, dir.path().string());
  ASSERT_TRUE(tp::write_input(*sessions, "w", "echo $0; pwd\n"));
  ASSERT_TRUE(log->wait_for_output("w", std::filesystem::canonical(dir.path()).string() + "\r\n"));
  EXPECT_NE(EventLog::output(log->snapshot(), "w").find("/bin/sh\r\n"), std::string::npos);
}

TEST_F(TerminalTest, CreatingARunningSessionAgainAnswersItUnchanged) {
  auto first = tp::create_session(app, *sessions, request("same", "/bin/sh"));
  ASSERT_TRUE(first);
  auto req = request("same", "sleep 5");
  req.cwd = "/";
  auto second = tp::create_session(app, *sessions, req);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(EventLog::named(log->snapshot(), "terminal_status").size(), 1u);
}

TEST_F(TerminalTest, AbsentSessions) {
  EXPECT_EQ(tp::write_input(*sessions, "none", "x").error(), "Terminal session is not running");
  EXPECT_EQ(tp::resize_session(*sessions, "none", 10, 10).error(), "Terminal session is not running");
  EXPECT_TRUE(tp::interrupt_session(*sessions, "none"));
  EXPECT_TRUE(tp::stop_session(app, *sessions, "none"));
  EXPECT_EQ(*tp::session_status(*sessions, "none"), (tp::TerminalSession{"none", "stopped", "", ""}));
  EXPECT_TRUE(log->snapshot().empty());
}

TEST_F(TerminalTest, StartErrors) {
  auto req = request("e", "/bin/sh");
  req.cwd = "/no/such/folder";
  EXPECT_EQ(tp::create_session(app, *sessions, req).error(),
            "Failed to start terminal command: No such file or directory (os error 2)");
  EXPECT_EQ(tp::create_session(app, *sessions, request("e", "no-such-program-here")).error(),
            "Failed to start terminal command: No such file or directory (os error 2)");
  EXPECT_EQ(tp::session_status(*sessions, "e")->status, "stopped");
  EXPECT_TRUE(log->snapshot().empty());
}

// Stopping ends the child's whole process tree, announces "stopped" and sends no exit event.
TEST_F(TerminalTest, StopEndsTheTreeWithoutAnExitEvent) {
  ASSERT_TRUE(tp::create_session(app, *sessions, request("s", "sleep 1000 & echo pid=$!; wait")));
  ASSERT_TRUE(log->wait_for_output("s", "\r\n"));
  const pid_t grandchild = pid_after(EventLog::output(log->snapshot(), "s"), "pid=");
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(tp::stop_session(app, *sessions, "s"));
  EXPECT_TRUE(ends_within(grandchild, 5000));
  EXPECT_EQ(tp::session_status(*sessions, "s")->status, "stopped");
  ASSERT_TRUE(sessions->wait_for_threads(std::chrono::seconds(10)));
  auto events = log->snapshot();
  EXPECT_TRUE(EventLog::named(events, "terminal_exit").empty());
  EXPECT_EQ(events.back().payload,
            json({{"session_id", "s"}, {"status", "stopped"}, {"cwd", std::filesystem::current_path().string()},
                  {"command", "sleep 1000 & echo pid=$!; wait"}}));
}

// True once thread `tid` of this process sits in poll(): the write is waiting for room.
bool blocked_in_poll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (in >> number) && number == SYS_poll;
}

// A child that never reads its input must not hold up other operations: stopping still works
// while a write waits for room, and that write then fails.
TEST_F(TerminalTest, AStuckWriteDoesNotBlockStopping) {
  ASSERT_TRUE(tp::create_session(app, *sessions, request("stuck", "stty raw -echo; echo ready; sleep 1000")));
  ASSERT_TRUE(log->wait_for_output("stuck", "ready"));
  std::atomic<pid_t> writer_tid{0};
  std::expected<void, std::string> written;
  std::thread writer([&] {
    writer_tid = ::gettid();
    written = tp::write_input(*sessions, "stuck", std::string(4 << 20, 'x'));
  });
  EXPECT_TRUE(peers::poll_until([&] { return writer_tid != 0 && blocked_in_poll(writer_tid); }, peers::kWaitTimeout, std::chrono::milliseconds(1)))
      << "the writer did not block on the full PTY";
  EXPECT_EQ(tp::session_status(*sessions, "stuck")->status, "running");
  ASSERT_TRUE(tp::stop_session(app, *sessions, "stuck"));
  writer.join();
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("Failed writing to PTY: ")) << written.error();
}

TEST_F(TerminalTest, InterruptSendsCtrlC) {
  ASSERT_TRUE(tp::create_session(app, *sessions,
                                 request("i", "trap 'echo got-int; exit 9' INT; echo ready; while :; do sleep 1; done")));
  ASSERT_TRUE(log->wait_for_output("i", "ready"));
  ASSERT_TRUE(tp::interrupt_session(*sessions, "i"));
  log->wait_for([](const auto& ev) { return !EventLog::named(ev, "terminal_exit").empty(); });
  EXPECT_NE(EventLog::output(log->snapshot(), "i").find("got-int"), std::string::npos);
  EXPECT_EQ(EventLog::named(log->snapshot(), "terminal_exit").back().payload["exit_code"], 9);
}

TEST_F(TerminalTest, ChildEndedBySignalReportsShellStyleCode) {
  ASSERT_TRUE(tp::create_session(app, *sessions, request("k", "/bin/sh -c 'kill -9 $$'")));
  log->wait_for([](const auto& ev) { return !EventLog::named(ev, "terminal_exit").empty(); });
  EXPECT_EQ(EventLog::named(log->snapshot(), "terminal_exit").back().payload["exit_code"], 137);
}

TEST_F(TerminalTest, RestartStopsThenCreatesWithoutAnExitForTheOldSession) {
  ASSERT_TRUE(tp::create_session(app, *sessions, request("re", "/bin/sh")));
  ASSERT_TRUE(tp::write_input(*sessions, "re", "echo first-$$\n"));
  ASSERT_TRUE(log->wait_for_output("re", "first-"));
  auto restarted = tp::restart_session(app, *sessions, request("re", "/bin/sh"));
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->status, "running");
  ASSERT_TRUE(tp::write_input(*sessions, "re", "echo second-ok\n"));
  ASSERT_TRUE(log->wait_for_output("re", "second-ok\r\n"));
  auto statuses = EventLog::named(log->snapshot(), "terminal_status");
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[1].payload["status"], "stopped");
  EXPECT_EQ(statuses[2].payload["status"], "running");
  EXPECT_TRUE(EventLog::named(log->snapshot(), "terminal_exit").empty());
  // Restarting an unknown id simply creates it.
  EXPECT_EQ(tp::restart_session(app, *sessions, request("fresh", "/bin/sh"))->status, "running");
}

TEST_F(TerminalTest, StopAllSessionsStopsEveryOneAndWaits) {
  std::vector<pid_t> grandchildren;
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(tp::create_session(app, *sessions, request(id, "sleep 1000 & echo pid=$!; wait")));
    ASSERT_TRUE(log->wait_for_output(id, "\r\n"));
    grandchildren.push_back(pid_after(EventLog::output(log->snapshot(), id), "pid="));
  }
  auto stopped = tp::stop_all_sessions(app, *sessions);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, 3u);
  for (pid_t pid : grandchildren) EXPECT_TRUE(ends_within(pid, 5000));
  auto statuses = EventLog::named(log->snapshot(), "terminal_status");
  ASSERT_EQ(statuses.size(), 6u);
  for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(statuses[i].payload["status"], "stopped");
  EXPECT_EQ(*tp::stop_all_sessions(app, *sessions), 0u);
}

}  // namespace
