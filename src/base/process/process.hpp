#pragma once
// Child processes. A child starts from an argument vector (never a shell string), by default in
// a process group of its own and bound to end with this program (PR_SET_PDEATHSIG SIGKILL): the
// group is the stand-in for a kill-on-close job object. No descriptor of this process leaks into
// a child beyond its three standard streams.
//
//   base::process::Command cmd({"git", "rev-parse", "--show-toplevel"});
//   cmd.cwd = repo;
//   cmd.out = base::process::Stdio::Pipe;
//   auto child = base::process::spawn(cmd);            // std::expected<Child, std::string>
//   if (!child) return std::unexpected("spawn git: " + child.error());
//   auto line = co_await child->stdout_pipe()->read_line();
//   base::process::ExitStatus st = co_await child->wait();
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <system_error>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/process/pipe.hpp"

namespace base::process {

enum class Stdio {
  Inherit,  // the child shares this process's stream
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the Child holds
  Descriptor,  // a descriptor of this process (Command::in_fd / out_fd / err_fd), copied
};

struct Command {
  // argv[0] is the program: a path (with a "/"), or a bare name searched on PATH (the child's
  // PATH when the command sets one, else this process's).
  std::vector<std::string> argv;
  // False: argv[0] is always a path as it stands (a bare name is taken from the working folder)
  // and PATH is never searched.
  bool search_path = true;
  // Environment: start from this process's (unless clear_env), then apply `env_changes` (a
  // value sets the variable, nullopt removes it).
  bool clear_env = false;
  std::map<std::string, std::optional<std::string>> env_changes;
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // The descriptors handed over for Stdio::Descriptor. The child gets its own copies; the caller
  // keeps (and closes) these.
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  // A new session led by the child (setsid), with this descriptor (a terminal, typically the
  // client side of a pseudo terminal) as its controlling terminal (TIOCSCTTY). The child then
  // leads its own process group too, whatever own_process_group says, and kill_group() and
  // kill() reach every process left in its session.
  std::optional<int> session_terminal;
  bool own_process_group = true;      // setpgid(0, 0): kill_group() then ends the whole tree
  bool kill_on_parent_death = true;   // PR_SET_PDEATHSIG SIGKILL
  std::optional<int> nice;            // niceness set in the child before exec (lowered priority)

  Command() = default;
  explicit Command(std::vector<std::string> argv_) : argv(std::move(argv_)) {}
  Command& arg(std::string a) { argv.push_back(std::move(a)); return *this; }
  Command& set_env(std::string key, std::string value) { env_changes[std::move(key)] = std::move(value); return *this; }
  Command& remove_env(std::string key) { env_changes[std::move(key)] = std::nullopt; return *this; }
  Command& clear_environment() { clear_env = true; env_changes.clear(); return *this; }
  Command& dir(std::filesystem::path p) { cwd = std::move(p); return *this; }
  Command& stdio(Stdio i, Stdio o, Stdio e) { in = i; out = o; err = e; return *this; }
  // All three standard streams from one descriptor (a terminal's client side, say).
  Command& stdio_from(int fd) {
    in = out = err = Stdio::Descriptor;
    in_fd = out_fd = err_fd = fd;
    return *this;
  }
};

// What ending a Child reaches: its whole process group (a child in a group of its own), or the
// process alone, leaving what it started running (a job that lets descendants break away).
enum class KillReach { Group, Process };

struct ExitStatus {
  std::optional<int> code;    // exited: its exit code
  std::optional<int> signal;  // ended by a signal
  bool success() const { return code && *code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)"
  std::string to_string() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A started child. Destroying it (without detach() or release()) ends its process group and reaps it, like
// closing a kill-on-close job. Methods may be called from several threads.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;

  // The parent's pipe ends (when the command asked for pipes); null otherwise. Take them
  // (std::move) to hand them to other tasks.
  std::unique_ptr<PipeWriter>& stdin_pipe();
  std::unique_ptr<PipeReader>& stdout_pipe();
  std::unique_ptr<PipeReader>& stderr_pipe();

  // Waits for the child's exit through its pidfd on the caller's executor. Cancellable
  // (operation_aborted). The exit is observed without reaping, so the process id stays reserved
  // until kill_group() or destruction and signalling the group can never reach a stranger.
  boost::asio::awaitable<ExitStatus> wait();
  std::optional<ExitStatus> try_wait();  // without blocking
  ExitStatus wait_blocking();
  // Blocks up to `timeout` (through the pidfd); nothing while the child still runs.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);

  // SIGKILL to the child's whole process group (just the child when it shares this process's
  // group), then reaps the child. Returns its exit status. Grandchildren are ended too, and
  // reaped by whoever inherits them.
  ExitStatus kill_group();
  // SIGKILL to the child's process group as kill_group() sends it, without reaping, so wait()
  // then reports the signal. A child that leads a session (Command::session_terminal) has every
  // process still in its session ended too (the job-control groups its shell made), even after
  // its own exit; processes that left by setsid() are not reached. Errors are the system's text.
  std::expected<void, std::string> kill();
  // A signal to the child alone. False when it has been reaped.
  bool signal(int sig);

  // Narrows (or widens back) what kill(), kill_group() and destruction reach. A child that does
  // not lead a group of its own is always ended alone.
  void set_kill_reach(KillReach reach);
  KillReach kill_reach() const;

  // Lets the child run on after this object is gone; it is reaped in the background.
  void detach();
  // Hands the child over as a bare process id: nothing here ends or reaps it any more, the
  // caller must reap it (waitpid) and may end its group. The Child is empty afterwards.
  pid_t release();

 private:
  friend std::expected<Child, std::error_code> try_spawn(const Command& cmd);
  struct State;
  explicit Child(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
  std::unique_ptr<PipeWriter> stdin_;
  std::unique_ptr<PipeReader> stdout_;
  std::unique_ptr<PipeReader> stderr_;
};

// Starts the command. Errors are the system's text: "No such file or directory (os error 2)" for
// a program that is not found (or a missing working folder), "Permission denied (os error 13)"
// for one that cannot be executed, "Invalid argument (os error 22)" for an empty argv, a NUL byte
// in an argument, variable or folder, or a variable name that is empty or holds "=", and so on;
// the caller adds its own context. A relative program path ("./tool") is taken from `cwd`.
// Children are forked from one long-lived thread (the parent-death signal follows the thread
// that forked), so spawn() may be called from any thread; this program must not fork() by other
// means and then spawn in the forked copy.
std::expected<Child, std::string> spawn(const Command& cmd);
// The same, with the failure as the system's error code (std::system_category), for callers that
// word start errors their own way.
std::expected<Child, std::error_code> try_spawn(const Command& cmd);

// ---- small system services

// The text of an errno value as the program shows system errors:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Program search: `name` with a "/" is taken as it is; otherwise each folder of `path_list`
// split at ":" (empty entries skipped) is tried for a regular file with its execute bit.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_list);
std::optional<std::filesystem::path> find_program(std::string_view name);  // this process's PATH

// A process's line of /proc/<pid>/stat, as far as process groups and jobs need it.
struct ProcStat {
  char state = '?';             // 'R', 'S', 'Z' (ended, not reaped yet), ...
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  unsigned long long start_time = 0;  // clock ticks after boot: tells a reused process id apart
};
// Nothing when the process is gone or the line cannot be read.
std::optional<ProcStat> read_proc_stat(pid_t pid);

// "Without a console window": POSIX programs get no console window of their own, so there is
// nothing to do. Kept so callers can state the intent where the program asks for it.
inline void without_console_window(Command&) {}

// "Lowered priority": niceness 10, the counterpart of below-normal priority.
inline constexpr int kLoweredNice = 10;
inline void with_lowered_priority(Command& cmd) { cmd.nice = kLoweredNice; }
// setpriority(PRIO_PROCESS, pid, nice). Raising priority (negative nice) needs privileges and
// fails with the system's text.
std::expected<void, std::string> set_priority(pid_t pid, int nice);

// `taskkill /PID n /T /F`: SIGKILL to the process group that `pid` leads (the child and
// everything it started, as spawn() puts children in groups of their own). A process that leads
// no group, or sits in this program's own group, is killed alone. Does not reap: a Child of this
// process is reaped by Child::kill_group().
std::expected<void, std::string> kill_process_tree(pid_t pid);

}  // namespace base::process
