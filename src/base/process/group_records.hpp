#pragma once
// Records of the process groups this program's children lead, so that the next start ends what a
// crashed run left behind.
//
// The parent-death signal ends a child with this program, but not what the child started: after
// a crash (kill -9, an abort) a grandchild in the child's group runs on, re-parented to init.
// While records are kept (keep_group_records), spawn() records every child it starts in a group
// (or session) of its own and binds to end with this program: one file per group in the records
// folder, written to a temporary sibling and renamed into place. The record goes when the group
// is ended (Child::kill, kill_group, destruction), when the child is detached or released, and
// when its kill reach is narrowed to the child alone (its descendants may then run on).
//
// A record names the boot it was made in, the program that made it (process id and start time),
// the group's leader (its id is the group's id; and its start time), the session the group was
// started in, whether the leader leads that session too, and the user. end_recorded_groups()
// settles each record whose program is gone:
//   - a record of another boot, or one that cannot be read, is dropped: its ids mean nothing now;
//   - the leader still runs with the recorded start time: every process of its group (of its
//     session, for a session leader) is ended;
//   - the leader's id names a process with another start time: the id was handed out again,
//     which the system does only once no process is left in the group; nothing is ended;
//   - the leader is gone: the processes still in the recorded group (session), in the recorded
//     session, of this user, started no earlier than the leader, are ended.
// Only processes of this user are ended, never this process, and never one picked by name. Each
// is pinned by a pidfd and checked again before its SIGKILL, so a reused process id is never
// hit; the scan repeats while it finds processes (one may start another meanwhile).
//
// Thread contract: keep_group_records is called once, at start, before children are spawned;
// the recording hooks are safe from any thread (one mutex, held for one small file operation).
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base::process {

inline constexpr std::string_view kGroupRecordsLogTarget = "base::process::group_records";

struct GroupRecord {
  std::string boot_id;                  // /proc/sys/kernel/random/boot_id of the boot it was made in
  pid_t owner = 0;                      // the program that spawned the leader
  unsigned long long owner_start = 0;   // its start time (clock ticks after boot)
  pid_t group = 0;                      // the group's id: its leader's process id
  unsigned long long leader_start = 0;  // the leader's start time
  pid_t session = 0;                    // the session the group's processes were started in; 0 when
                                        // its leader is outside this process-id namespace
  bool session_leader = false;          // the leader leads that session (session == group)
  uid_t uid = 0;                        // the user the processes run as
  friend bool operator==(const GroupRecord&, const GroupRecord&) = default;
};

// One line: "korvel-group-record 1 boot=<id> owner=<pid>:<start> group=<pid>:<start>
// session=<id> session-leader=<0|1> uid=<uid>".
std::string format_group_record(const GroupRecord& record);
// Nothing for any text that is not exactly such a line (an end-of-line is allowed).
std::optional<GroupRecord> parse_group_record(std::string_view text);

struct GroupSweep {
  std::size_t settled = 0;  // records removed
  std::size_t ended = 0;    // processes sent SIGKILL
};

// Settles the records in `folder` as described above and removes them; records of a program
// that still runs (other than this process) stay. Records made by this process count as left by
// an earlier image of it (a restart replaces the image in place). A folder that cannot be read
// settles nothing. Logs at info what it ended.
GroupSweep end_recorded_groups(const std::filesystem::path& folder);

// Makes `folder` a private folder (0700, created when missing), settles what it holds, then
// records every group spawn() starts from now on. Error: the folder's text, or "group records
// are kept already" on a second call.
std::expected<GroupSweep, std::string> keep_group_records(const std::filesystem::path& folder);

// Whether records are kept, and where.
std::optional<std::filesystem::path> group_records_folder();
// Stops recording; what is recorded stays (tests, which share one process).
void stop_group_records();

namespace detail {
// Records the group `leader` leads (a child just forked, session leader or not); the record's
// file name, or nothing when records are not kept or the write failed (logged).
std::optional<std::string> record_group(pid_t leader, bool session_leader);
// Removes a record made by record_group; failures are ignored.
void forget_group(const std::string& name) noexcept;
}  // namespace detail

}  // namespace base::process
