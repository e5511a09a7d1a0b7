#include "base/process/group_records.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/fs/file.hpp"
#include "base/fs/private_file.hpp"
#include "base/log.hpp"
#include "base/process/process.hpp"

namespace base::process {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordHead = "korvel-group-record 1";
constexpr std::string_view kRecordPrefix = "group-";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kRecordLimit = 4096;
constexpr int kKillRounds = 8;

std::string read_boot_id() {
  auto text = base::fs::read_file("/proc/sys/kernel/random/boot_id", 256);
  if (!text) return {};
  std::string id = *text;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// This process as records name it.
struct Identity {
  std::string boot_id;
  pid_t pid = 0;
  unsigned long long start = 0;
  pid_t session = 0;
  uid_t uid = 0;
};

Identity this_process() {
  Identity self;
  self.boot_id = read_boot_id();
  self.pid = ::getpid();
  if (auto stat = read_proc_stat(self.pid)) self.start = stat->start_time;
  self.session = ::getsid(0);
  self.uid = ::geteuid();
  return self;
}

struct Keeper {
  std::mutex mutex;
  int folder_fd = -1;  // set once (closed only by stop_group_records)
  fs::path folder;
  Identity self;
};

Keeper& keeper() {
  static Keeper* k = new Keeper();  // lives to the program's end: children may outlive main
  return *k;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parse_pid_start(std::string_view text, pid_t& pid, unsigned long long& start) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  return parse_number(text.substr(0, colon), pid) && pid > 0 && parse_number(text.substr(colon + 1), start);
}

// The user a process runs as (its /proc entry's owner); nothing once it is gone.
std::optional<uid_t> process_uid(pid_t pid) {
  struct stat st {};
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int send_pidfd_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::vector<pid_t> all_processes() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    if (parse_number(std::string_view(name), pid) && pid > 0) out.push_back(pid);
  }
  return out;
}

// Whether `pid` (whose stat line is `stat`) is one of the record's processes, as the header
// tells. `leader_alive`: the leader still runs with the recorded start time.
bool belongs(const GroupRecord& record, bool leader_alive, pid_t pid, const ProcStat& stat, const Identity& self) {
  if (pid == self.pid || stat.state == 'Z' || stat.state == 'X') return false;
  const bool in_group = record.session_leader ? stat.session == record.group : stat.group == record.group;
  if (!in_group) return false;
  if (!leader_alive && (stat.session != record.session || stat.start_time < record.leader_start)) return false;
  auto uid = process_uid(pid);
  return uid && *uid == self.uid;
}

// Ends the record's processes; how many were sent SIGKILL.
std::size_t end_group(const GroupRecord& record, const Identity& self) {
  auto leader = read_proc_stat(record.group);
  if (leader && leader->start_time != record.leader_start) return 0;  // the id was handed out again
  const bool leader_alive = leader.has_value() && leader->state != 'Z' && leader->state != 'X';
  std::set<std::pair<pid_t, unsigned long long>> ended;  // a process still dying is not counted twice
  for (int round = 0; round < kKillRounds; ++round) {
    bool found = false;
    for (pid_t pid : all_processes()) {
      auto seen = read_proc_stat(pid);
      if (!seen || ended.contains({pid, seen->start_time}) || !belongs(record, leader_alive, pid, *seen, self)) continue;
      const int fd = open_pidfd(pid);
      if (fd < 0) continue;
      // Pinned: the same process (same start time) still matching gets the signal.
      auto again = read_proc_stat(pid);
      if (again && again->start_time == seen->start_time && belongs(record, leader_alive, pid, *again, self) &&
          send_pidfd_signal(fd, SIGKILL) == 0) {
        found = true;
        ended.emplace(pid, seen->start_time);
      }
      ::close(fd);
    }
    if (!found) break;
  }
  return ended.size();
}

// The record in the open folder, read without following a link; nothing when it is no record.
std::optional<GroupRecord> read_record_at(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[1024];
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    ok = text.size() <= kRecordLimit;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return parse_group_record(text);
}

bool is_record_name(std::string_view name) { return name.starts_with(kRecordPrefix); }

GroupSweep settle_folder(int dir_fd, const Identity& self) {
  GroupSweep sweep;
  std::vector<std::string> names;
  {
    const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return sweep;
    std::error_code ec;
    for (fs::directory_iterator it(fmt::format("/proc/self/fd/{}", listing_fd), ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (is_record_name(name)) names.push_back(name);
    }
    ::close(listing_fd);
  }
  for (const std::string& name : names) {
    auto record = read_record_at(dir_fd, name);
    if (record && record->boot_id == self.boot_id && !(record->owner == self.pid && record->owner_start == self.start)) {
      // Its program still runs (ended but not yet reaped counts as gone).
      auto owner = read_proc_stat(record->owner);
      if (owner && owner->start_time == record->owner_start && owner->state != 'Z' && owner->state != 'X') continue;
    }
    if (record && record->boot_id == self.boot_id && record->uid == self.uid) {
      const std::size_t ended = end_group(*record, self);
      if (ended > 0)
        base::log::info(kGroupRecordsLogTarget, "ended {} processes left in group {} by an earlier run", ended,
                        record->group);
      sweep.ended += ended;
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++sweep.settled;
  }
  return sweep;
}

}  // namespace

std::string format_group_record(const GroupRecord& r) {
  return fmt::format("{} boot={} owner={}:{} group={}:{} session={} session-leader={} uid={}\n", kRecordHead,
                     r.boot_id, r.owner, r.owner_start, r.group, r.leader_start, r.session, r.session_leader ? 1 : 0,
                     r.uid);
}

std::optional<GroupRecord> parse_group_record(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (!text.starts_with(kRecordHead)) return std::nullopt;
  text.remove_prefix(kRecordHead.size());
  constexpr std::string_view kKeys[] = {"boot=", "owner=", "group=", "session=", "session-leader=", "uid="};
  std::string_view values[std::size(kKeys)];
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    if (!text.starts_with(' ')) return std::nullopt;
    text.remove_prefix(1);
    if (!text.starts_with(kKeys[i])) return std::nullopt;
    text.remove_prefix(kKeys[i].size());
    const auto end = std::min(text.find(' '), text.size());
    values[i] = text.substr(0, end);
    text.remove_prefix(end);
  }
  if (!text.empty()) return std::nullopt;
  GroupRecord r;
  if (values[0].empty() || values[0].find_first_of("\n\r\t") != std::string_view::npos) return std::nullopt;
  r.boot_id = std::string(values[0]);
  if (!parse_pid_start(values[1], r.owner, r.owner_start)) return std::nullopt;
  if (!parse_pid_start(values[2], r.group, r.leader_start)) return std::nullopt;
  // 0: the session's leader lies outside this program's process-id namespace (a container).
  if (!parse_number(values[3], r.session) || r.session < 0) return std::nullopt;
  if (values[4] != "0" && values[4] != "1") return std::nullopt;
  r.session_leader = values[4] == "1";
  if (r.session_leader && r.session != r.group) return std::nullopt;
  if (!parse_number(values[5], r.uid)) return std::nullopt;
  return r;
}

GroupSweep end_recorded_groups(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  GroupSweep sweep = settle_folder(fd, this_process());
  ::close(fd);
  return sweep;
}

std::expected<GroupSweep, std::string> keep_group_records(const fs::path& folder) {
  Keeper& k = keeper();
  {
    std::lock_guard lock(k.mutex);
    if (k.folder_fd >= 0) return std::unexpected(std::string("group records are kept already"));
  }
  if (auto made = base::fs::ensure_private_folder(folder); !made) return std::unexpected(made.error());
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", folder.string(), os_error_text(errno)));
  const Identity self = this_process();
  GroupSweep sweep = settle_folder(fd, self);
  std::lock_guard lock(k.mutex);
  if (k.folder_fd >= 0) {
    ::close(fd);
    return std::unexpected(std::string("group records are kept already"));
  }
  k.folder_fd = fd;
  k.folder = folder;
  k.self = self;
  return sweep;
}

std::optional<fs::path> group_records_folder() {
  Keeper& k = keeper();
  std::lock_guard lock(k.mutex);
  if (k.folder_fd < 0) return std::nullopt;
  return k.folder;
}

void stop_group_records() {
  Keeper& k = keeper();
  std::lock_guard lock(k.mutex);
  if (k.folder_fd >= 0) ::close(k.folder_fd);
  k.folder_fd = -1;
  k.folder.clear();
}

namespace detail {

std::optional<std::string> record_group(pid_t leader, bool session_leader) {
  Keeper& k = keeper();
  std::lock_guard lock(k.mutex);
  if (k.folder_fd < 0) return std::nullopt;
  auto stat = read_proc_stat(leader);
  if (!stat) return std::nullopt;  // already gone and reaped: nothing to record
  GroupRecord record{k.self.boot_id, k.self.pid,   k.self.start,   leader, stat->start_time,
                     session_leader ? leader : k.self.session, session_leader, k.self.uid};
  const std::string name = fmt::format("{}{}-{}", kRecordPrefix, leader, stat->start_time);
  const std::string temporary = name + std::string(kTemporarySuffix);
  const std::string text = format_group_record(record);
  ::unlinkat(k.folder_fd, temporary.c_str(), 0);  // a leftover of the same name is never written through
  const int fd = ::openat(k.folder_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    if (!base::fs::write_all(fd, text)) err = errno != 0 ? errno : EIO;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::renameat(k.folder_fd, temporary.c_str(), k.folder_fd, name.c_str()) != 0) err = errno;
    if (err != 0) ::unlinkat(k.folder_fd, temporary.c_str(), 0);
  }
  if (err != 0) {
    base::log::warn(kGroupRecordsLogTarget, "cannot record process group {}: {}", leader, os_error_text(err));
    return std::nullopt;
  }
  return name;
}

void forget_group(const std::string& name) noexcept {
  Keeper& k = keeper();
  std::lock_guard lock(k.mutex);
  if (k.folder_fd >= 0) ::unlinkat(k.folder_fd, name.c_str(), 0);
}

}  // namespace detail

}  // namespace base::process
