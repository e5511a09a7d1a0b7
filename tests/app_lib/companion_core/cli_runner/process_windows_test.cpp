#include "app_lib/companion_core/cli_runner/process_windows.hpp"

#include <gtest/gtest.h>

#include "base/async/test_loop.hpp"
#include "base/process/job.hpp"
#include "base/process/process.hpp"
#include "peers/log_capture.hpp"
#include "peers/process_watch.hpp"

namespace app_lib::companion_core::cli_runner::process_windows {
namespace {

namespace bp = base::process;

TEST(CliJobRegistry, TheSweepEndsWhatAnExitedChildLeftInItsJob) {
  base::async::TestLoop loop;
  peers::LogCapture logs;
  // The shell exits at once; the sleep it started stays behind in its job.
  auto child = bp::spawn(bp::Command({"/bin/sh", "-c", "sleep 60 & echo $!"}).stdio(bp::Stdio::Null, bp::Stdio::Pipe,
                                                                                   bp::Stdio::Null));
  ASSERT_TRUE(child);
  spawn_in_job(*child, bp::kJobKillOnClose);
  const pid_t pid = child->pid();
  EXPECT_TRUE(is_tracked(pid));
  auto line = loop.run(child->stdout_pipe()->read_line());
  ASSERT_TRUE(line);
  peers::ProcessWatch grandchild(static_cast<pid_t>(std::stol(*line)));
  (void)loop.run(child->wait());
  // The child's own handle does not end the job: only the sweep does.
  child->set_kill_reach(bp::KillReach::Process);
  { bp::Child released = std::move(*child); }
  EXPECT_TRUE(grandchild.running_undoomed());
  EXPECT_GE(reap_exited_jobs(), 1u);
  EXPECT_FALSE(is_tracked(pid));
  EXPECT_TRUE(grandchild.ended());
  EXPECT_TRUE(logs.has(base::log::Level::Info, kLogTarget,
                       "job: CLI " + std::to_string(pid) + " exited leaving descendants; stopping them"));
}

TEST(CliJobRegistry, KillProcessTreeEndsTheJobAndTheChild) {
  base::async::TestLoop loop;
  auto child = bp::spawn(bp::Command({"/bin/sh", "-c", "sleep 60 & echo $!; wait"})
                             .stdio(bp::Stdio::Null, bp::Stdio::Pipe, bp::Stdio::Null));
  ASSERT_TRUE(child);
  spawn_in_job(*child, bp::kJobKillOnClose | bp::kJobSilentBreakawayOk);
  auto line = loop.run(child->stdout_pipe()->read_line());
  ASSERT_TRUE(line);
  const pid_t grandchild_pid = static_cast<pid_t>(std::stol(*line));
  peers::ProcessWatch grandchild(grandchild_pid);
  loop.run(kill_process_tree(*child));
  EXPECT_FALSE(is_tracked(child->pid()));
  EXPECT_TRUE(child->try_wait());
  // With breakaway the tree's end is the child alone.
  EXPECT_TRUE(grandchild.running_undoomed());
  ::kill(grandchild_pid, SIGKILL);
  EXPECT_TRUE(grandchild.ended());
}

TEST(CliJobRegistry, AChildThatCannotBeTrackedRunsOnOutsideAnyJob) {
  base::async::TestLoop loop;
  peers::LogCapture logs;
  bp::Command cmd({"/bin/sleep", "60"});
  cmd.own_process_group = false;
  auto child = bp::spawn(cmd);
  ASSERT_TRUE(child);
  spawn_in_job(*child, bp::kJobKillOnClose);
  EXPECT_FALSE(is_tracked(child->pid()));
  EXPECT_TRUE(logs.has(base::log::Level::Warn, kLogTarget,
                       "job: could not assign pid " + std::to_string(child->pid()) +
                           ": AssignProcessToJobObject failed: the process does not lead a process group of its own"));
  EXPECT_FALSE(child->try_wait());
}

}  // namespace
}  // namespace app_lib::companion_core::cli_runner::process_windows
