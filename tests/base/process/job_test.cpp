#include "base/process/job.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/async/test_loop.hpp"
#include "peers/log_capture.hpp"
#include "peers/process_watch.hpp"

namespace base::process {
namespace {

// A shell that starts a long sleep (its grandchild, seen from here), prints the sleep's id and
// waits for it.
struct Family {
  Child child;
  pid_t grandchild = -1;
};

Family start_family(async::TestLoop& loop) {
  auto child = spawn(Command({"/bin/sh", "-c", "sleep 60 & echo $!; wait"}).stdio(Stdio::Null, Stdio::Pipe, Stdio::Null));
  EXPECT_TRUE(child) << child.error();
  auto line = loop.run(child->stdout_pipe()->read_line());
  EXPECT_TRUE(line);
  return Family{std::move(*child), static_cast<pid_t>(std::stol(line.value_or("-1")))};
}

TEST(Job, StrictJobTakesGrandchildrenWithItAndBreakawayLeavesThem) {
  struct Case {
    const char* name;
    std::expected<Job, std::string> (*make)();
    bool grandchild_survives;
  };
  const Case cases[] = {{"kill-on-close", kill_on_close_job, false},
                        {"kill-on-close with breakaway", kill_on_close_job_allow_breakaway, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    async::TestLoop loop;
    Family family = start_family(loop);
    peers::ProcessWatch grandchild(family.grandchild);
    ASSERT_TRUE(grandchild.valid());
    {
      auto job = c.make();
      ASSERT_TRUE(job);
      ASSERT_TRUE(job->assign(family.child));
      EXPECT_EQ(job->active_process_count(), c.grandchild_survives ? 1u : 2u);
    }  // closing the job
    const ExitStatus status = loop.run(family.child.wait());
    EXPECT_EQ(status.signal, SIGKILL);
    if (c.grandchild_survives) {
      EXPECT_TRUE(grandchild.running_undoomed());
      // Dropping the child ends only the child as well.
      Child dropped = std::move(family.child);
      { Child gone = std::move(dropped); }
      EXPECT_TRUE(grandchild.running_undoomed());
      ::kill(family.grandchild, SIGKILL);
    }
    EXPECT_TRUE(grandchild.ended());
  }
}

TEST(Job, CountsWhatTheChildLeftBehindAndTerminateEndsIt) {
  async::TestLoop loop;
  Family family = start_family(loop);
  peers::ProcessWatch grandchild(family.grandchild);
  auto job = kill_on_close_job();
  ASSERT_TRUE(job);
  ASSERT_TRUE(job->assign(family.child));
  EXPECT_EQ(job->pid(), family.child.pid());
  // The shell alone is ended: its sleep stays in the job.
  EXPECT_EQ(job->holds_descendants(), true);
  ASSERT_TRUE(family.child.signal(SIGKILL));
  (void)loop.run(family.child.wait());
  EXPECT_EQ(job->active_process_count(), 1u);
  peers::LogCapture logs;
  job->terminate();
  EXPECT_TRUE(grandchild.ended());
  EXPECT_EQ(job->active_process_count(), 0u);
  // Ending a job whose processes are all gone changes nothing and logs nothing.
  job->terminate();
  EXPECT_TRUE(logs.records().empty());
}

TEST(Job, CreationAndAssignmentRefusals) {
  EXPECT_EQ(create_job(0x2000 | 0x4).error(), "SetInformationJobObject failed: Invalid argument (os error 22)");
  EXPECT_EQ(create_job(0).error(), "SetInformationJobObject failed: Invalid argument (os error 22)");
  auto empty = kill_on_close_job();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->active_process_count(), 0u);
  EXPECT_FALSE(empty->pid());
  empty->terminate();  // nothing assigned: nothing happens

  async::TestLoop loop;
  // A strict job cannot hold a child that shares this program's process group.
  Command shared({"/bin/sleep", "60"});
  shared.own_process_group = false;
  auto in_our_group = spawn(shared);
  ASSERT_TRUE(in_our_group);
  EXPECT_EQ(empty->assign(*in_our_group).error(),
            "AssignProcessToJobObject failed: the process does not lead a process group of its own");

  auto child = spawn(Command({"/bin/sleep", "60"}));
  ASSERT_TRUE(child);
  ASSERT_TRUE(empty->assign(*child));
  auto other = spawn(Command({"/bin/sleep", "60"}));
  ASSERT_TRUE(other);
  EXPECT_EQ(empty->assign(*other).error(), "AssignProcessToJobObject failed: Device or resource busy (os error 16)");
  auto fresh = kill_on_close_job_allow_breakaway();
  ASSERT_TRUE(fresh);
  // Ended but not reaped: its group can still be held.
  auto quick = spawn(Command({"/bin/true"}));
  ASSERT_TRUE(quick);
  (void)loop.run(quick->wait());
  EXPECT_TRUE(fresh->assign(*quick));
  auto reaped = kill_on_close_job();
  ASSERT_TRUE(reaped);
  (void)child->kill_group();
  EXPECT_EQ(reaped->assign(*child).error(), "AssignProcessToJobObject failed: No such process (os error 3)");
}

}  // namespace
}  // namespace base::process
