#include "app_lib/companion_core/workspace_state.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/process/capture.hpp"
#include "base/text/utf8.hpp"
#include "platform/host.hpp"
#include "app_lib/companion_core/adapter_bridge_storage.hpp"
#include "app_lib/companion_core/direct_session_transport.hpp"
#include "app_lib/companion_core/message_router_support.hpp"
#include "app_lib/desktop_paths/path_rules.hpp"

namespace app_lib::companion_core::workspace_inspect {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = base::async::Clock;

namespace {

// Calls `fn` with each line of `text`; lines end at "\n" or "\r\n".
template <class F>
void for_each_line(std::string_view text, F fn) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    fn(line);
  }
}

Value default_answer(const std::string& path) {
  return Value{{"path", path},
               {"exists", false},
               {"is_git", false},
               {"root", nullptr},
               {"branch", nullptr},
               {"detached", false},
               {"head", nullptr},
               {"operation_in_progress", nullptr},
               {"uncommitted_count", 0u},
               {"upstream", nullptr},
               {"ahead", nullptr},
               {"behind", nullptr},
               {"worktrees", Value::array()},
               {"error", nullptr}};
}

// The longest existing leading part resolved, the rest appended; unchanged when nothing resolves.
fs::path normalised(const fs::path& p) {
  std::error_code ec;
  auto out = fs::weakly_canonical(p, ec);
  return ec ? p : out;
}

bool inside_runtime_sessions(const std::string& path) {
  auto folder = adapter_bridge_storage::runtime_state_dir();
  if (!folder) return false;
  return desktop_paths::path_within(normalised(fs::path(path)), normalised(*folder));
}

enum class PathKind { Invalid, NotDirectory, Directory };

// The path checks and the look-up of the folder (file work: runs on the blocking pool).
PathKind check_path(const std::string& path) {
  // The system's calls end a path at its first NUL; what they looked at would not be what was asked.
  if (path.find('\0') != std::string::npos) return PathKind::Invalid;
  if (!message_router::is_plain_absolute_path(path)) return PathKind::Invalid;
  if (inside_runtime_sessions(path)) return PathKind::Invalid;
  std::error_code ec;
  const auto canonical = fs::canonical(fs::path(path), ec);
  if (!ec) {
    const auto profile = platform::host::user_profile();
    const std::string home = profile ? profile->string() : std::string();
    if (direct_session_transport::path_within(canonical.string(), home)) return PathKind::Invalid;
  }
  return fs::is_directory(fs::path(path), ec) ? PathKind::Directory : PathKind::NotDirectory;
}

// The operation a git directory shows to be in progress, or null.
Value operation_in_progress(const std::string& git_dir) {
  static constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
      {"MERGE_HEAD", "merge"},
      {"rebase-merge", "rebase"},
      {"rebase-apply", "rebase"},
      {"CHERRY_PICK_HEAD", "cherry-pick"},
      {"REVERT_HEAD", "revert"},
  };
  if (git_dir.empty()) return nullptr;
  for (const auto& [entry, operation] : kMarkers) {
    std::error_code ec;
    if (fs::exists(fs::path(git_dir) / entry, ec)) return operation;
  }
  return nullptr;
}

std::uint64_t count_entries(std::string_view status) {
  std::uint64_t count = 0;
  for_each_line(status, [&](std::string_view line) {
    if (!base::text::trim_white_space(line).empty()) ++count;
  });
  return count;
}

// The pieces of `text` between white space that are unsigned 64-bit integers.
std::vector<std::uint64_t> unsigned_pieces(std::string_view text) {
  std::vector<std::uint64_t> out;
  std::size_t piece_start = 0;
  auto take = [&](std::size_t end) {
    const std::string_view piece = text.substr(piece_start, end - piece_start);
    std::uint64_t n = 0;
    const auto [at, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (!piece.empty() && ec == std::errc() && at == piece.data() + piece.size()) out.push_back(n);
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    if (base::text::is_white_space(base::text::next_code_point(text, pos))) {
      take(at);
      piece_start = pos;
    }
  }
  take(text.size());
  return out;
}

// Runs the git commands of one inspection against one deadline. A command that timed out or
// could not run stops the phase: `error` then says which.
struct GitPhase {
  const std::string& path;
  const InspectOptions& options;
  Clock::TimePoint deadline;
  std::optional<std::string_view> error;

  // The command's outcome, or nothing when the phase has to stop.
  asio::awaitable<std::optional<GitOutcome>> run(std::vector<std::string> arguments,
                                                  std::vector<GitSetting> settings = {}) {
    auto running = git_command(path, std::move(arguments), deadline, options, std::move(settings));
    GitOutcome outcome = co_await std::move(running);
    if (outcome.kind == GitOutcome::Kind::TimedOut) error = kTimeout;
    if (outcome.kind == GitOutcome::Kind::Unavailable) error = kGitUnavailable;
    if (error) co_return std::nullopt;
    co_return outcome;
  }
};

Value text_or_null(const GitOutcome& outcome) {
  return outcome.ok() ? Value(outcome.output) : Value(nullptr);
}

// The git members of the answer, or nothing when the phase stopped (`phase.error` says why).
asio::awaitable<std::optional<Value>> gather_git(GitPhase& phase) {
  Value git = Value::object();
  auto top_level_step = phase.run({"rev-parse", "--show-toplevel"});
  auto top_level = co_await std::move(top_level_step);
  if (!top_level) co_return std::nullopt;
  if (!top_level->ok()) co_return git;  // not inside a working tree

  auto branch_step = phase.run({"symbolic-ref", "--quiet", "--short", "HEAD"});
  auto branch = co_await std::move(branch_step);
  if (!branch) co_return std::nullopt;
  auto git_dir_step = phase.run({"rev-parse", "--absolute-git-dir"});
  auto git_dir = co_await std::move(git_dir_step);
  if (!git_dir) co_return std::nullopt;
  git["is_git"] = true;
  git["root"] = top_level->output;
  git["detached"] = !branch->ok();
  git["branch"] = text_or_null(*branch);

  auto head_step = phase.run({"rev-parse", "--short", "HEAD"});
  auto head = co_await std::move(head_step);
  if (!head) co_return std::nullopt;
  git["head"] = text_or_null(*head);

  const std::string dir = git_dir->ok() ? git_dir->output : std::string();
  auto looking = base::async::run_blocking([&dir] { return operation_in_progress(dir); });
  git["operation_in_progress"] = co_await std::move(looking);

  // A checkout's own configuration can name filter drivers that `git status` would run on its
  // files: each one is switched off for the count.
  auto filters_step = phase.run({"config", "-z", "--get-regexp", "^filter\\..*\\.(clean|smudge|process)$"});
  auto filters = co_await std::move(filters_step);
  if (!filters) co_return std::nullopt;
  auto off = filters_off(filters->ok() ? std::string_view(filters->output) : std::string_view());
  if (!off) {
    base::log::warn(kTarget, "a filter driver's name is not UTF-8: the uncommitted changes are not counted");
  } else {
    auto status_step = phase.run({"status", "--porcelain=v1", "--ignore-submodules=dirty"}, std::move(*off));
    auto status = co_await std::move(status_step);
    if (!status) co_return std::nullopt;
    git["uncommitted_count"] = count_entries(status->ok() ? std::string_view(status->output) : std::string_view());
  }

  auto upstream_step = phase.run({"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
  auto upstream = co_await std::move(upstream_step);
  if (!upstream) co_return std::nullopt;
  if (upstream->ok()) {
    git["upstream"] = upstream->output;
    auto counts_step = phase.run({"rev-list", "--left-right", "--count", "HEAD...@{upstream}"});
    auto counts = co_await std::move(counts_step);
    if (!counts) co_return std::nullopt;
    const auto numbers = unsigned_pieces(counts->ok() ? std::string_view(counts->output) : std::string_view());
    if (numbers.size() == 2) {
      git["ahead"] = numbers[0];
      git["behind"] = numbers[1];
    }
  }

  auto worktrees_step = phase.run({"worktree", "list", "--porcelain"});
  auto worktrees = co_await std::move(worktrees_step);
  if (!worktrees) co_return std::nullopt;
  git["worktrees"] = parse_worktrees(worktrees->ok() ? std::string_view(worktrees->output) : std::string_view());
  co_return git;
}

}  // namespace

base::async::Clock& InspectOptions::time() const { return clock ? *clock : base::async::real_clock(); }

std::optional<std::vector<GitSetting>> filters_off(std::string_view config_listing) {
  std::vector<GitSetting> settings;
  std::vector<std::string> seen;
  static constexpr std::string_view kPrefix = "filter.";
  while (!config_listing.empty()) {
    const std::size_t end = config_listing.find('\0');
    std::string_view entry = config_listing.substr(0, end);
    config_listing = end == std::string_view::npos ? std::string_view() : config_listing.substr(end + 1);
    const std::string_view key = entry.substr(0, entry.find('\n'));
    const std::size_t last_dot = key.rfind('.');
    if (!key.starts_with(kPrefix) || last_dot == std::string_view::npos || last_dot < kPrefix.size()) continue;
    const std::string name(key.substr(kPrefix.size(), last_dot - kPrefix.size()));
    // The output came through a lossy decoding: a replaced byte leaves a name git would not know.
    if (name.find("\xEF\xBF\xBD") != std::string::npos) return std::nullopt;
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    for (std::string_view command : {"clean", "smudge", "process"})
      settings.push_back({fmt::format("filter.{}.{}", name, command), ""});
    settings.push_back({fmt::format("filter.{}.required", name), "false"});
  }
  return settings;
}

asio::awaitable<GitOutcome> git_command(std::string path, std::vector<std::string> arguments,
                                        Clock::TimePoint deadline, InspectOptions options,
                                        std::vector<GitSetting> settings) {
  Clock& clock = options.time();
  const auto now = clock.now();
  const Clock::Duration left = deadline > now ? Clock::Duration(deadline - now) : Clock::Duration::zero();
  const Clock::Duration limit = std::min<Clock::Duration>(left, kCommandLimit);
  if (limit <= Clock::Duration::zero()) co_return GitOutcome{GitOutcome::Kind::TimedOut, {}};

  base::process::Command cmd({options.git_program, "-c", "core.fsmonitor=false", "-C", std::move(path)});
  for (auto& argument : arguments) cmd.arg(std::move(argument));
  cmd.set_env("GIT_OPTIONAL_LOCKS", "0");
  cmd.set_env("GIT_CONFIG_COUNT", fmt::format("{}", settings.size()));
  for (std::size_t i = 0; i < settings.size(); ++i) {
    cmd.set_env(fmt::format("GIT_CONFIG_KEY_{}", i), std::move(settings[i].key));
    cmd.set_env(fmt::format("GIT_CONFIG_VALUE_{}", i), std::move(settings[i].value));
  }
  base::process::without_console_window(cmd);
  base::process::CaptureLimits limits;
  limits.timeout = limit;  // stdin stays /dev/null

  std::expected<base::process::Captured, std::string> captured;
  try {
    auto capturing = base::process::capture(std::move(cmd), std::move(limits), clock);
    captured = co_await std::move(capturing);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    captured = std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    captured = std::unexpected(std::string(e.what()));
  }
  if (!captured) {
    base::log::debug(kTarget, "git could not be run: {}", captured.error());
    co_return GitOutcome{GitOutcome::Kind::Unavailable, {}};
  }
  if (captured->timed_out) co_return GitOutcome{GitOutcome::Kind::TimedOut, {}};
  if (!captured->status.success()) co_return GitOutcome{GitOutcome::Kind::Failed, {}};
  const std::string text = base::text::decode_utf8_lossy(captured->out);
  co_return GitOutcome{GitOutcome::Kind::Output, std::string(base::text::trim_white_space(text))};
}

Value parse_worktrees(std::string_view text) {
  static constexpr std::string_view kWorktree = "worktree ";
  static constexpr std::string_view kBranch = "branch refs/heads/";
  Value entries = Value::array();
  for_each_line(text, [&](std::string_view line) {
    if (line.starts_with(kWorktree)) {
      entries.push_back(Value{{"path", line.substr(kWorktree.size())}, {"branch", nullptr}, {"detached", false}});
    } else if (line.starts_with(kBranch)) {
      if (!entries.empty()) entries.back()["branch"] = line.substr(kBranch.size());
    } else if (line == "detached") {
      if (!entries.empty()) entries.back()["detached"] = true;
    }
  });
  return entries;
}

asio::awaitable<Value> inspect_workspace(std::string path, InspectOptions options) {
  Value answer = default_answer(path);
  auto checking = base::async::run_blocking([&path] { return check_path(path); });
  const PathKind kind = co_await std::move(checking);
  if (kind == PathKind::Invalid) {
    answer["error"] = kInvalidPath;
    co_return answer;
  }
  if (kind == PathKind::NotDirectory) co_return answer;
  answer["exists"] = true;

  GitPhase phase{path, options, options.time().now() + kPhaseLimit, std::nullopt};
  auto gathering = gather_git(phase);
  auto git = co_await std::move(gathering);
  if (!git) {
    answer["error"] = *phase.error;
    co_return answer;
  }
  for (auto& [key, value] : git->items()) answer[key] = std::move(value);
  co_return answer;
}

asio::awaitable<void> handle_inspect_request(Value data, ws_client::sender::WsSender sender, InspectOptions options) {
  const Value* request_id = nullptr;
  const Value* path = nullptr;
  if (data.is_object()) {
    if (auto it = data.find("request_id"); it != data.end() && it->is_string()) request_id = &*it;
    if (auto it = data.find("path"); it != data.end() && it->is_string()) path = &*it;
  }
  if (!request_id || !path) {
    base::log::warn(kTarget, "{}", kMissingFields);
    co_return;
  }
  std::string id = request_id->get<std::string>();
  auto inspecting = inspect_workspace(path->get<std::string>(), std::move(options));
  Value answer = co_await std::move(inspecting);
  answer["request_id"] = std::move(id);
  Value frame{{"type", kResultType}, {"data", std::move(answer)}};
  auto sending = ws_client::sender::send_frame(sender, std::move(frame));
  auto sent = co_await std::move(sending);
  if (!sent) base::log::debug(kTarget, "workspace.inspect.result not sent: {}", sent.error().text());
}

}  // namespace app_lib::companion_core::workspace_inspect
