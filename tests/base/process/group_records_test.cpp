#include "base/process/group_records.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/async/test_loop.hpp"
#include "base/process/process.hpp"
#include "peers/process_watch.hpp"
#include "peers/temp_dir.hpp"

namespace base::process {
namespace {

namespace fs = std::filesystem;

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

unsigned long long start_of(pid_t pid) { return read_proc_stat(pid).value().start_time; }

// An agent as a crashed run leaves it: a shell leading its own group (not reaped by anything
// here any more) and a long sleep it started in that group.
struct Left {
  pid_t leader = -1;
  pid_t grandchild = -1;
  unsigned long long leader_start = 0;
};

Left start_agent(async::TestLoop& loop) {
  auto child = spawn(Command({"/bin/sh", "-c", "sleep 600 & echo $!; wait"}).stdio(Stdio::Null, Stdio::Pipe, Stdio::Null));
  EXPECT_TRUE(child) << child.error();
  auto line = loop.run(child->stdout_pipe()->read_line());
  Left left;
  left.leader = child->pid();
  left.leader_start = start_of(left.leader);
  left.grandchild = static_cast<pid_t>(std::stol(line.value_or("-1")));
  child->release();
  return left;
}

// The process id and start time of a program that has ended: the owner of a crashed run. Its
// parent may not have reaped it yet (`unreaped`: `keep` holds it until then).
std::pair<pid_t, unsigned long long> ended_program(std::optional<Child>* keep = nullptr) {
  auto child = spawn(Command({"/bin/sh", "-c", "read line"}).stdio(Stdio::Pipe, Stdio::Null, Stdio::Null));
  EXPECT_TRUE(child);
  const pid_t pid = child->pid();
  const auto start = start_of(pid);
  if (keep) {
    EXPECT_TRUE(child->kill());
    child->wait_blocking();  // seen ended, not reaped
    keep->emplace(std::move(*child));
  } else {
    child->kill_group();
  }
  return {pid, start};
}

GroupRecord record_of(const Left& left, std::pair<pid_t, unsigned long long> owner) {
  return GroupRecord{boot_id(), owner.first, owner.second, left.leader, left.leader_start, ::getsid(0), false,
                     ::geteuid()};
}

void write_record(const fs::path& folder, const std::string& name, const GroupRecord& record) {
  std::ofstream(folder / name) << format_group_record(record);
}

void reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(GroupRecords, TextRoundTripsAndAnythingElseIsNoRecord) {
  const GroupRecord record{"0b1c-boot", 41, 900, 77, 1200, 12, false, 1000};
  const std::string text = format_group_record(record);
  EXPECT_EQ(text, "korvel-group-record 1 boot=0b1c-boot owner=41:900 group=77:1200 session=12 session-leader=0 "
                  "uid=1000\n");
  EXPECT_EQ(parse_group_record(text), record);
  EXPECT_EQ(parse_group_record(text.substr(0, text.size() - 1)), record);
  // In a container the session's leader can lie outside the namespace: the system names it 0.
  GroupRecord unseen_session = record;
  unseen_session.session = 0;
  EXPECT_EQ(parse_group_record(format_group_record(unseen_session)), unseen_session);
  const std::string bad[] = {
      "",
      "korvel-group-record 2 boot=b owner=1:1 group=2:2 session=3 session-leader=0 uid=0",
      "korvel-group-record 1 boot=b owner=1:1 group=2:2 session=3 session-leader=0",
      "korvel-group-record 1 boot=b owner=1:1 group=2:2 session=3 session-leader=0 uid=0 extra=1",
      "korvel-group-record 1 boot= owner=1:1 group=2:2 session=3 session-leader=0 uid=0",
      "korvel-group-record 1 boot=b owner=1 group=2:2 session=3 session-leader=0 uid=0",
      "korvel-group-record 1 boot=b owner=1:1 group=-2:2 session=3 session-leader=0 uid=0",
      "korvel-group-record 1 boot=b owner=1:1 group=0:2 session=3 session-leader=0 uid=0",
      "korvel-group-record 1 boot=b owner=1:1 group=2:x session=3 session-leader=0 uid=0",
      "korvel-group-record 1 boot=b owner=1:1 group=2:2 session=3 session-leader=1 uid=0",  // leads another session
      "korvel-group-record 1 boot=b owner=1:1 group=2:2 session=3 session-leader=2 uid=0",
      "korvel-group-record 1 boot=b owner=1:1 group=2:2 session=-1 session-leader=0 uid=0",
      "korvel-group-record 1 boot=b owner=1:1 group=2:2 session=0 session-leader=1 uid=0",
      "korvel-group-record 1 boot=b owner=1:1 group=2:2 session=3 session-leader=0 uid=0\n\n",
      "korvel-group-record 1  boot=b owner=1:1 group=2:2 session=3 session-leader=0 uid=0",
      "korvel-group-record 1 boot=b owner=1:1 group=2:99999999999999999999999 session=3 session-leader=0 uid=0",
  };
  for (const auto& line : bad) EXPECT_EQ(parse_group_record(line), std::nullopt) << line;
}

// What a crashed run left: the leader still running, or only its grandchild (the leader was
// ended by the parent-death signal). Both go; the records go.
TEST(GroupRecords, TheNextStartEndsTheGroupsACrashedRunLeft) {
  for (bool leader_killed : {false, true}) {
    SCOPED_TRACE(leader_killed ? "only the grandchild is left" : "leader and grandchild are left");
    async::TestLoop loop;
    peers::TempDir folder("korvel-groups");
    const Left left = start_agent(loop);
    peers::ProcessWatch leader(left.leader), grandchild(left.grandchild);
    std::optional<Child> unreaped_owner;  // a crashed program its parent has not reaped yet
    write_record(folder.path(), "group-1", record_of(left, ended_program(leader_killed ? &unreaped_owner : nullptr)));
    if (leader_killed) {
      ::kill(left.leader, SIGKILL);
      reap(left.leader);
    }
    ASSERT_TRUE(grandchild.running_undoomed());

    const GroupSweep sweep = end_recorded_groups(folder.path());
    EXPECT_EQ(sweep.settled, 1u);
    EXPECT_EQ(sweep.ended, leader_killed ? 1u : 2u);
    EXPECT_TRUE(grandchild.ended());
    if (!leader_killed) reap(left.leader);
    EXPECT_TRUE(fs::is_empty(folder.path()));
  }
}

// Records that do not (or no longer) name what is left are settled without ending anything,
// except those of a program that still runs, which stay.
TEST(GroupRecords, NothingIsEndedThatTheRecordDoesNotProvablyName) {
  async::TestLoop loop;
  peers::TempDir folder("korvel-groups");
  const Left left = start_agent(loop);
  peers::ProcessWatch grandchild(left.grandchild);
  const auto owner = ended_program();
  auto live_owner = spawn(Command({"/bin/sh", "-c", "read line"}).stdio(Stdio::Pipe, Stdio::Null, Stdio::Null));
  ASSERT_TRUE(live_owner);

  struct Case {
    const char* name;
    void (*change)(GroupRecord&);
    bool kill_leader_first;
    bool stays;
  };
  const Case cases[] = {
      {"another boot", [](GroupRecord& r) { r.boot_id = "another-boot"; }, false, false},
      {"the leader's id handed out again", [](GroupRecord& r) { r.leader_start += 1; }, false, false},
      {"another user", [](GroupRecord& r) { r.uid += 1; }, false, false},
      {"leader gone, survivor older than the leader", [](GroupRecord& r) { r.leader_start += 1'000'000'000; }, true,
       false},
      {"leader gone, survivor in another session", [](GroupRecord& r) { r.session += 1; }, true, false},
      {"its program still runs", nullptr, false, true},
  };
  bool leader_killed = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupRecord record = record_of(left, owner);
    if (c.change) c.change(record);
    else record.owner = live_owner->pid(), record.owner_start = start_of(live_owner->pid());
    if (c.kill_leader_first && !leader_killed) {
      ::kill(left.leader, SIGKILL);
      reap(left.leader);
      leader_killed = true;
    }
    write_record(folder.path(), "group-1", record);
    const GroupSweep sweep = end_recorded_groups(folder.path());
    EXPECT_EQ(sweep.ended, 0u);
    EXPECT_EQ(sweep.settled, c.stays ? 0u : 1u);
    EXPECT_EQ(fs::exists(folder.path() / "group-1"), c.stays);
    EXPECT_TRUE(grandchild.running_undoomed());
  }
  // A torn record (a crash while it was written) is dropped.
  fs::remove(folder.path() / "group-1");
  std::ofstream(folder.path() / "group-1.tmp") << "korvel-group-record 1 boot=";
  EXPECT_EQ(end_recorded_groups(folder.path()).settled, 1u);
  EXPECT_TRUE(fs::is_empty(folder.path()));
  EXPECT_TRUE(grandchild.running_undoomed());
  ::kill(left.grandchild, SIGKILL);
  if (!leader_killed) {
    ::kill(left.leader, SIGKILL);
    reap(left.leader);
  }
}

// While records are kept, each child leading a group bound to this program is recorded until its
// group is ended or let go.
TEST(GroupRecords, SpawnRecordsAGroupUntilItIsEndedOrLetGo) {
  peers::TempDir root("korvel-groups");
  const fs::path folder = root / "records";
  ASSERT_TRUE(keep_group_records(folder));
  EXPECT_EQ(keep_group_records(folder).error(), "group records are kept already");
  EXPECT_EQ(peers::mode_of(folder) & 07777, 0700u);
  auto records = [&] {
    std::vector<GroupRecord> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::ifstream in(entry.path());
      std::string line;
      std::getline(in, line);
      if (auto r = parse_group_record(line)) out.push_back(*r);
    }
    return out;
  };
  auto start = [](Command cmd) {
    cmd.stdio(Stdio::Null, Stdio::Null, Stdio::Null);
    auto child = spawn(cmd);
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
  };
  const Command sleeper({"/bin/sleep", "600"});

  Child child = start(sleeper);
  auto kept = records();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].group, child.pid());
  EXPECT_EQ(kept[0].leader_start, start_of(child.pid()));
  EXPECT_EQ(kept[0].owner, ::getpid());
  EXPECT_EQ(kept[0].session, ::getsid(0));
  EXPECT_FALSE(kept[0].session_leader);
  EXPECT_EQ(kept[0].boot_id, boot_id());
  child.kill_group();
  EXPECT_TRUE(records().empty());

  // Let go: detached, released, or narrowed to the child alone.
  { start(sleeper).detach(); }
  EXPECT_TRUE(records().empty());
  const pid_t released = start(sleeper).release();
  EXPECT_TRUE(records().empty());
  ::kill(released, SIGKILL);
  reap(released);
  Child narrowed = start(sleeper);
  narrowed.set_kill_reach(KillReach::Process);
  EXPECT_TRUE(records().empty());
  narrowed.kill_group();

  // Not recorded: a child in this program's group, or one not bound to end with it.
  Command shared = sleeper;
  shared.own_process_group = false;
  Child in_our_group = start(shared);
  Command unbound = sleeper;
  unbound.kill_on_parent_death = false;
  Child free_running = start(unbound);
  EXPECT_TRUE(records().empty());
  { Child dropped = start(sleeper); }  // destruction ends the group
  EXPECT_TRUE(records().empty());
  // A program that cannot start leaves no record.
  EXPECT_FALSE(spawn(Command({(root / "missing").string()})));
  EXPECT_TRUE(records().empty());
  stop_group_records();
  EXPECT_EQ(group_records_folder(), std::nullopt);
}

}  // namespace
}  // namespace base::process
