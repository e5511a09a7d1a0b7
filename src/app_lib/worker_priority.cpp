#include "app_lib/worker_priority.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <system_error>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs/file.hpp"
#include "base/log.hpp"
#include "base/process/process.hpp"

namespace app_lib::worker_priority {
namespace stdfs = std::filesystem;
namespace {

// Small sysfs files; anything longer is not what the kernel writes there.
constexpr std::size_t kSysfsFileLimit = 64 * 1024;
// Processor numbers above this are treated as a malformed list.
constexpr unsigned kMaxProcessorNumber = 1u << 16;
constexpr unsigned kMaxHelperThreads = 4;

std::string trim_ascii(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> read_small(const stdfs::path& path) {
  auto text = base::fs::read_file(path, kSysfsFileLimit);
  if (!text) return std::nullopt;
  return trim_ascii(*text);
}

std::optional<unsigned> parse_unsigned(std::string_view text) {
  unsigned value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Parses a processor list such as "0-3,8,10-11".
std::optional<std::vector<unsigned>> parse_cpu_list(std::string_view text) {
  std::vector<unsigned> cpus;
  if (text.empty()) return cpus;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::size_t dash = item.find('-');
    const auto first = parse_unsigned(item.substr(0, dash));
    const auto last =
        dash == std::string_view::npos ? first : parse_unsigned(item.substr(dash + 1));
    if (!first || !last || *first > *last || *last > kMaxProcessorNumber) return std::nullopt;
    for (unsigned cpu = *first; cpu <= *last; ++cpu) cpus.push_back(cpu);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return cpus;
}

std::expected<void, std::string> errno_failure(int error_number) {
  return std::unexpected(base::fs::system_error_text(error_number));
}

std::expected<void, std::string> switch_off_power_throttling(pid_t) {
  // Linux schedules a process the same whether or not it is in the background; there is no
  // execution-speed throttling to turn off.
  return errno_failure(ENOTSUP);
}

std::expected<void, std::string> raise_above_normal(pid_t pid) {
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  if (current == -1 && errno != 0) return errno_failure(errno);
  const int target = std::max(-20, current - kAboveNormalNiceStep);

  // A nice value belongs to a thread: change every thread the child has so far (threads it
  // starts later inherit the value of the thread that starts them).
  std::vector<pid_t> threads;
  std::error_code ec;
  for (stdfs::directory_iterator it(fmt::format("/proc/{}/task", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (auto tid = parse_unsigned(it->path().filename().string())) {
      threads.push_back(static_cast<pid_t>(*tid));
    }
  }
  if (std::find(threads.begin(), threads.end(), pid) == threads.end()) threads.push_back(pid);
  for (const pid_t tid : threads) {
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target) != 0) {
      // A thread that ended meanwhile is no failure.
      if (errno == ESRCH && tid != pid) continue;
      return errno_failure(errno);
    }
  }
  return {};
}

}  // namespace

std::string_view role_word(WorkerRole role) {
  switch (role) {
    case WorkerRole::Voice:
      return "voice";
    case WorkerRole::Whisper:
      return "whisper";
    case WorkerRole::Vad:
      return "vad";
  }
  return "unknown";
}

std::expected<pid_t, std::string> spawn_in_own_process_group(
    const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected("no program to start");
  base::process::Command cmd(argv);
  cmd.search_path = false;
  cmd.own_process_group = true;
  cmd.kill_on_parent_death = true;
  auto child = base::process::try_spawn(cmd);
  if (!child) return std::unexpected(base::fs::system_error_text(child.error().value()));
  return child->release();  // the caller reaps it
}

PriorityOps system_priority_ops() {
  return PriorityOps{switch_off_power_throttling, raise_above_normal};
}

Adjustment adjust_started_worker(pid_t pid, WorkerRole role, const PriorityOps& ops) {
  Adjustment outcome;
  const auto qos = ops.switch_off_power_throttling
                       ? ops.switch_off_power_throttling(pid)
                       : errno_failure(ENOTSUP);
  outcome.qos = qos ? std::string("ecoqos_off") : fmt::format("unchanged({})", qos.error());

  if (role == WorkerRole::Voice) {
    const auto raised = ops.raise_above_normal ? ops.raise_above_normal(pid)
                                               : errno_failure(ENOTSUP);
    outcome.priority =
        raised ? std::string("above_normal") : fmt::format("normal({})", raised.error());
  } else {
    outcome.priority = "normal";
  }

  base::log::info(kLogTarget, "worker={} qos={} priority={}", role_word(role), outcome.qos,
                  outcome.priority);
  return outcome;
}

std::expected<pid_t, std::string> spawn_with_priority(const std::vector<std::string>& argv,
                                                      WorkerRole role, const SpawnFn& spawn,
                                                      const PriorityOps& ops) {
  auto child = spawn ? spawn(argv) : std::expected<pid_t, std::string>(
                                         std::unexpected("no way to start a program"));
  if (!child) return child;
  adjust_started_worker(*child, role, ops);
  return child;
}

std::optional<unsigned> count_highest_class_cores(std::span<const std::uint32_t> core_classes) {
  if (core_classes.empty()) return std::nullopt;
  const std::uint32_t highest = *std::max_element(core_classes.begin(), core_classes.end());
  const auto count = static_cast<unsigned>(
      std::count(core_classes.begin(), core_classes.end(), highest));
  if (count == 0) return std::nullopt;
  return count;
}

std::optional<unsigned> performance_core_count_at(const stdfs::path& cpu_root) {
  const auto online_text = read_small(cpu_root / "online");
  if (!online_text) return std::nullopt;
  const auto online = parse_cpu_list(*online_text);
  if (!online || online->empty()) return std::nullopt;

  // One entry per core: the list of its logical processors names it.
  std::map<std::string, std::uint32_t> cores;
  for (const unsigned cpu : *online) {
    const stdfs::path dir = cpu_root / fmt::format("cpu{}", cpu);
    auto siblings = read_small(dir / "topology" / "core_cpus_list");
    if (!siblings) siblings = read_small(dir / "topology" / "thread_siblings_list");
    if (!siblings || siblings->empty()) return std::nullopt;
    std::uint32_t core_class = 0;
    if (const auto capacity = read_small(dir / "cpu_capacity")) {
      core_class = parse_unsigned(*capacity).value_or(0);
    }
    auto [it, inserted] = cores.emplace(*siblings, core_class);
    if (!inserted) it->second = std::max(it->second, core_class);
  }
  std::vector<std::uint32_t> classes;
  classes.reserve(cores.size());
  for (const auto& [name, core_class] : cores) classes.push_back(core_class);
  return count_highest_class_cores(classes);
}

std::optional<unsigned> performance_core_count() {
  return performance_core_count_at("/sys/devices/system/cpu");
}

std::optional<unsigned> available_logical_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<unsigned>(count);
}

unsigned thread_count_from(std::optional<unsigned> performance_cores,
                           std::optional<unsigned> logical_processors) {
  const unsigned count = performance_cores.value_or(logical_processors.value_or(1));
  return std::clamp(count, 1u, kMaxHelperThreads);
}

unsigned helper_thread_count() {
  static const unsigned count =
      thread_count_from(performance_core_count(), available_logical_processors());
  return count;
}

}  // namespace app_lib::worker_priority
