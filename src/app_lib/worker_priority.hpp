#pragma once
// Starting the long-running voice workers with the scheduling their role needs, and the
// helper thread count derived from the processor's performance cores.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::worker_priority {

inline constexpr std::string_view kLogTarget = "app_lib::worker_priority";

// The role of a worker; the numbers are the roles' fixed codes.
enum class WorkerRole : std::uint8_t {
  Voice = 0,    // the reply-voice helper: raised above normal
  Whisper = 1,  // the dictation worker: normal
  Vad = 2,      // the voice-activity and wake worker: normal
};

// The word that stands for the role in the report line: "voice", "whisper", "vad".
std::string_view role_word(WorkerRole role);

// How much "above normal" lowers the child's nice value below the one it started with.
inline constexpr int kAboveNormalNiceStep = 5;

// Starts a program from its argument vector (argv[0] is the program's path); answers the
// child's process id or the start error's text.
using SpawnFn =
    std::function<std::expected<pid_t, std::string>(const std::vector<std::string>& argv)>;

// The default start, through base::process: argv[0] as a path (no shell, no PATH search) with
// the program's environment, the program's own signal handlers reset, an empty signal mask, no
// descriptor beyond the standard streams, in a new process group that the child leads, ending
// with the program. The caller owns the child: it must reap it (and may end its group).
std::expected<pid_t, std::string> spawn_in_own_process_group(const std::vector<std::string>& argv);

// The two scheduling changes made to a started worker. Each answers success or the system's
// error text.
struct PriorityOps {
  std::function<std::expected<void, std::string>(pid_t)> switch_off_power_throttling;
  std::function<std::expected<void, std::string>(pid_t)> raise_above_normal;
};

// The system's operations. There is no execution-speed throttling to switch off here, so that
// step always answers the text of ENOTSUP; raising lowers the nice value of every thread of the
// child by kAboveNormalNiceStep (not below -20), which needs the right to raise priority.
PriorityOps system_priority_ops();

// The outcome words of the two steps, as they appear in the report line.
struct Adjustment {
  std::string qos;       // "ecoqos_off" or "unchanged(<error>)"
  std::string priority;  // "above_normal", "normal(<error>)" or "normal"
};

// Adjusts a worker that has just started and logs
// "worker=<role> qos=<word> priority=<word>" at info level under kLogTarget. Never fails: a
// refused change is only reported. Use it after any start that gives a process id.
Adjustment adjust_started_worker(pid_t pid, WorkerRole role,
                                 const PriorityOps& ops = system_priority_ops());

// Starts the worker with `spawn` and adjusts it by role. A start failure is answered unchanged
// and nothing is adjusted or logged.
std::expected<pid_t, std::string> spawn_with_priority(
    const std::vector<std::string>& argv, WorkerRole role,
    const SpawnFn& spawn = spawn_in_own_process_group,
    const PriorityOps& ops = system_priority_ops());

// The number of the processor's highest-class cores among the classes of all cores (one entry
// per physical core); nothing when there is no core.
std::optional<unsigned> count_highest_class_cores(std::span<const std::uint32_t> core_classes);

// Reads the online processors' topology below `cpu_root` (normally /sys/devices/system/cpu):
// logical processors sharing one core_cpus_list (or thread_siblings_list) are one core, and a
// core's class is its cpu_capacity (0 when the kernel reports none, so that all cores share one
// class). Nothing when the online list or a processor's topology cannot be read.
std::optional<unsigned> performance_core_count_at(const std::filesystem::path& cpu_root);

// The processor's performance cores, from the system's topology; nothing when unknown.
std::optional<unsigned> performance_core_count();

// The logical processors this process may run on (its affinity mask); nothing when unknown.
std::optional<unsigned> available_logical_processors();

// The thread count rule: the performance cores, else the logical processors, else 1; capped
// at 4, and 1 for 0.
unsigned thread_count_from(std::optional<unsigned> performance_cores,
                           std::optional<unsigned> logical_processors);

// The helper thread count (1 to 4), computed once per process on first use.
unsigned helper_thread_count();

}  // namespace app_lib::worker_priority
