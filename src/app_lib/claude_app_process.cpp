#include "app_lib/claude_app_process.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <thread>

#include <signal.h>
#include <unicode/unistr.h>

#include "app_lib/claude_app_shortcuts/process_probe.hpp"
#include "app_lib/claude_app_shortcuts/profiles.hpp"
#include "app_lib/companion_core/coding_app_handoff_platform.hpp"
#include "app_lib/desktop_paths/open_reveal.hpp"
#include "base/fs/file.hpp"
#include "base/log.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "platform/known_folders.hpp"

namespace app_lib::claude_app_process {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kSmallFile = 1 << 20;

std::vector<std::uint32_t> pids(const fs::path& root) {
  std::vector<std::uint32_t> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::uint32_t pid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err == std::errc() && end == name.data() + name.size() && !name.empty()) out.push_back(pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> read_small(const fs::path& path) {
  auto text = base::fs::read_file(path, kSmallFile);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::string lower_unicode(std::string_view text) {
  const std::string valid = base::text::decode_utf8_lossy(text);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<std::int32_t>(valid.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

std::optional<std::string> process_image_path(std::uint32_t pid, const fs::path& proc_root) {
  std::error_code ec;
  fs::path target = fs::read_symlink(proc_root / std::to_string(pid) / "exe", ec);
  if (ec || target.empty()) return std::nullopt;
  std::string text = target.string();
  // A replaced or removed executable is still the process's image.
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return text;
}

std::vector<RunningProcess> list_processes(const fs::path& proc_root) {
  std::vector<RunningProcess> out;
  for (std::uint32_t pid : pids(proc_root)) {
    std::string name;
    if (auto image = process_image_path(pid, proc_root)) {
      name = base_name(*image);
    } else if (auto cmdline = read_small(proc_root / std::to_string(pid) / "cmdline"); cmdline && !cmdline->empty()) {
      name = base_name(std::string_view(cmdline->c_str()));
    } else if (auto comm = read_small(proc_root / std::to_string(pid) / "comm")) {
      name = std::string(base::text::trim_white_space_end(*comm));
    } else {
      continue;  // gone meanwhile
    }
    out.push_back({pid, lower_unicode(name)});
  }
  return out;
}

std::vector<ProcessLine> list_process_lines(const fs::path& proc_root) {
  std::vector<ProcessLine> out;
  for (std::uint32_t pid : pids(proc_root)) {
    const fs::path dir = proc_root / std::to_string(pid);
    auto stat = read_small(dir / "stat");
    if (!stat) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses; the last ')' ends it.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    rest = base::text::trim_white_space_start(rest);
    const auto state_end = rest.find(' ');
    if (state_end == std::string_view::npos) continue;
    rest = base::text::trim_white_space_start(rest.substr(state_end));
    std::uint32_t parent = 0;
    auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    if (err != std::errc()) continue;
    (void)end;
    std::string command;
    if (auto cmdline = read_small(dir / "cmdline")) {
      while (!cmdline->empty() && cmdline->back() == '\0') cmdline->pop_back();
      std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
      command = base::text::decode_utf8_lossy(*cmdline);
    }
    out.push_back({pid, parent, std::move(command)});
  }
  return out;
}

// ---- the Claude desktop app ----

namespace {

constexpr std::string_view kClaudeProcessLog = "app_lib::claude_app_process";
constexpr auto kQuitWait = std::chrono::seconds(10);
constexpr auto kQuitPoll = std::chrono::milliseconds(200);

// The "claude.exe" processes that are the Claude desktop app, with their image paths.
std::vector<std::pair<std::uint32_t, std::optional<fs::path>>> claude_main_candidates(const ClaudeHost& host) {
  std::vector<std::pair<std::uint32_t, std::optional<fs::path>>> out;
  for (const auto& process : list_processes(host.proc_root)) {
    if (process.exe_name != "claude.exe") continue;
    auto image = process_image_path(process.pid, host.proc_root);
    if (!image) {
      out.emplace_back(process.pid, std::nullopt);
      continue;
    }
    using companion_core::coding_app_handoff::CodingApp;
    if (!companion_core::coding_app_handoff::app_exe_matches(CodingApp::Claude, *image)) continue;
    out.emplace_back(process.pid, fs::path(*image));
  }
  return out;
}

}  // namespace

const ClaudeHost& system_claude_host() {
  static const ClaudeHost host = [] {
    ClaudeHost h;
    h.folders = &platform::known_folders();
    h.ask_to_close = [](std::uint32_t pid) { ::kill(static_cast<pid_t>(pid), SIGTERM); };
    h.open_link = [](std::string_view link) {
      return desktop_paths::shell_open_path(link, desktop_paths::system_launcher());
    };
    h.start_program = [](const fs::path& program, const std::vector<std::string>& args)
        -> std::expected<void, std::string> {
      base::process::Command command({program.string()});
      command.search_path = false;
      command.kill_on_parent_death = false;
      command.stdio(base::process::Stdio::Null, base::process::Stdio::Null, base::process::Stdio::Null);
      for (const auto& arg : args) command.arg(arg);
      auto child = base::process::spawn(command);
      if (!child) return std::unexpected(child.error());
      child->detach();
      return {};
    };
    h.now = [] { return std::chrono::steady_clock::now(); };
    h.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return h;
  }();
  return host;
}

std::optional<ClaudeAppProcess> classify_process(const ClaudeHost& host, std::uint32_t pid,
                                                 std::optional<fs::path> image_path,
                                                 std::span<const fs::path> standard_folders) {
  auto arguments = claude_app_shortcuts::read_process_command_line(pid, host.proc_root);
  return claude_app_shortcuts::chromium_main_user_data_dir(pid, arguments, std::move(image_path), standard_folders);
}

std::vector<ClaudeAppProcess> running_claude_processes(const ClaudeHost& host) {
  const auto folders = claude_app_shortcuts::standard_config_folders(host);
  std::vector<ClaudeAppProcess> out;
  for (auto& [pid, image] : claude_main_candidates(host)) {
    if (auto process = classify_process(host, pid, std::move(image), folders)) out.push_back(std::move(*process));
  }
  return out;
}

bool stop_claude(const ClaudeHost& host, std::span<const std::uint32_t> pids) {
  for (std::uint32_t pid : pids) host.ask_to_close(pid);
  const auto deadline = host.now() + kQuitWait;
  for (;;) {
    const auto running = claude_main_candidates(host);
    const bool all_gone = std::none_of(pids.begin(), pids.end(), [&](std::uint32_t pid) {
      return std::any_of(running.begin(), running.end(), [&](const auto& p) { return p.first == pid; });
    });
    if (all_gone) return true;
    if (host.now() >= deadline) return false;
    host.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kQuitPoll));
  }
}

void start_claude(const ClaudeHost& host, std::span<const ClaudeAppProcess> processes) {
  for (const auto& process : processes) {
    std::expected<void, std::string> started;
    if (!process.user_data_dir) {
      started = host.open_link("claude://hotkey");
    } else if (!process.image_path) {
      started = std::unexpected(std::string("Claude's app was not found"));
    } else {
      started = host.start_program(*process.image_path, {"--user-data-dir=" + *process.user_data_dir});
    }
    if (!started) base::log::warn(kClaudeProcessLog, "claude_app_process: could not open Claude again: {}", started.error());
  }
}

}  // namespace app_lib::claude_app_process
