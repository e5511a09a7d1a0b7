#include "app_lib/companion_core/git_watcher_readers.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/async/clock.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/process/capture.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/message_router_support.hpp"

namespace app_lib::companion_core::git_watcher::readers {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "app_lib::companion_core::git_watcher";
// Per stream; the rest of a runaway output is read and dropped.
constexpr std::size_t kMaxOutput = 16 * 1024 * 1024;
constexpr std::size_t kCommitLimit = 20;

struct Run {
  bool started = false;
  bool success = false;
  std::string out;  // standard output, decoded (only on success)
};

// Every argument by value: the coroutine outlives its caller's temporaries.
asio::awaitable<Run> run_program(std::string program, std::vector<std::string> args, fs::path folder,
                                 Programs programs) {
  base::process::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  const std::string program_name = program;
  cmd.argv.push_back(std::move(program));
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.cwd = std::move(folder);
  base::process::without_console_window(cmd);
  base::process::CaptureLimits limits;
  limits.timeout = programs.run_limit;
  limits.max_output = kMaxOutput;
  base::async::Clock& clock = programs.clock ? *programs.clock : base::async::real_clock();
  auto capturing = base::process::capture(std::move(cmd), std::move(limits), clock);
  auto captured = co_await std::move(capturing);
  Run run;
  if (!captured) co_return run;
  run.started = true;
  if (captured->timed_out) {
    base::log::warn(kTarget, "{} did not finish within {} s; stopped it", program_name,
                    std::chrono::duration_cast<std::chrono::seconds>(programs.run_limit).count());
    co_return run;
  }
  run.success = captured->status.success();
  if (run.success) run.out = base::text::decode_utf8_lossy(captured->out);
  co_return run;
}

asio::awaitable<Run> git(const fs::path& folder, std::vector<std::string> args, const Programs& programs) {
  return run_program(programs.git, std::move(args), folder, programs);
}

asio::awaitable<Run> gh(const fs::path& folder, std::vector<std::string> args, const Programs& programs) {
  return run_program(programs.gh, std::move(args), folder, programs);
}

std::string trimmed(std::string_view text) { return std::string(base::text::trim_white_space(text)); }

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member unchanged, null when missing.
Value member_or_null(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  return v ? *v : Value(nullptr);
}

// The member's text, empty when missing or not a text.
std::string text_or_empty(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The output as one JSON array; none when it is anything else.
std::optional<Value> json_array(std::string_view output) {
  auto parsed = base::json::parse(base::text::trim_white_space(output));
  if (!parsed || !parsed->is_array()) return std::nullopt;
  return std::move(*parsed);
}

// Reads exactly `n` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Value to_json(const CommitSummary& commit) {
  return Value{{"sha", commit.sha}, {"message", commit.message}, {"time", commit.time}};
}

// ---- readers

asio::awaitable<std::optional<fs::path>> repo_root(std::string folder, Programs programs) {
  if (!message_router::is_plain_absolute_path(folder)) co_return std::nullopt;
  auto running = git(fs::path(folder), {"rev-parse", "--show-toplevel"}, programs);
  Run run = co_await std::move(running);
  if (!run.success) co_return std::nullopt;
  co_return fs::path(trimmed(run.out));
}

asio::awaitable<std::optional<std::string>> current_branch(fs::path folder, Programs programs) {
  auto running = git(folder, {"symbolic-ref", "--quiet", "--short", "HEAD"}, programs);
  Run run = co_await std::move(running);
  if (!run.success) co_return std::nullopt;
  co_return trimmed(run.out);
}

asio::awaitable<std::string> origin_default_branch(fs::path folder, Programs programs) {
  constexpr std::string_view kPrefix = "refs/remotes/origin/";
  auto running = git(folder, {"symbolic-ref", "--quiet", "refs/remotes/origin/HEAD"}, programs);
  Run head = co_await std::move(running);
  if (!head.started) co_return "main";
  if (head.success) {
    std::string ref = trimmed(head.out);
    if (ref.starts_with(kPrefix)) co_return ref.substr(kPrefix.size());
    co_return "main";
  }
  for (const char* candidate : {"main", "master"}) {
    auto verifying = git(folder, {"rev-parse", "--verify", std::string("refs/heads/") + candidate}, programs);
    Run verified = co_await std::move(verifying);
    if (verified.success) co_return candidate;
  }
  co_return "main";
}

asio::awaitable<std::vector<CommitSummary>> recent_commits(fs::path folder, std::string base, std::string branch,
                                                           Programs programs) {
  // The names reach git as revisions, and a branch name may come from the service (the viewed
  // branch). One that begins with "-" is no branch git could have and would be read as an
  // option (--output=... writes a file): there are no commits to read for it.
  if (base.starts_with('-') || branch.starts_with('-')) co_return std::vector<CommitSummary>{};
  std::vector<std::string> args{"log", "--format=%H%x00%s%x00%ar"};
  if (base != branch) {
    args.push_back(fmt::format("--max-count={}", kCommitLimit));
    args.push_back(base + ".." + branch);
  } else {
    args.push_back("-n");
    args.push_back(std::to_string(kCommitLimit));
    args.push_back(branch);
  }
  auto running = git(folder, std::move(args), programs);
  Run run = co_await std::move(running);
  std::vector<CommitSummary> commits;
  if (!run.success) co_return commits;
  for (std::string_view line : split_lines(run.out))
    if (auto commit = parse_commit_line(line)) commits.push_back(std::move(*commit));
  co_return commits;
}

asio::awaitable<std::vector<std::string>> list_branches(fs::path folder, Programs programs) {
  auto running = git(folder, {"for-each-ref", "refs/heads", "refs/remotes/origin", "--format=%(refname:short)"},
                     programs);
  Run run = co_await std::move(running);
  if (!run.success) co_return std::vector<std::string>{};
  co_return parse_branch_lines(run.out);
}

asio::awaitable<bool> gh_available(fs::path folder, Programs programs) {
  auto running = gh(folder, {"--version"}, programs);
  Run run = co_await std::move(running);
  co_return run.success;
}

asio::awaitable<std::optional<std::vector<Value>>> list_pull_requests(fs::path folder, std::string branch,
                                                                      Programs programs, SystemTimePoint now) {
  auto asking = gh_available(folder, programs);
  if (!co_await std::move(asking)) co_return std::nullopt;
  auto running = gh(folder,
                    {"pr", "list", "--limit", "5", "--json",
                     "number,title,state,headRefName,baseRefName,statusCheckRollup,comments,url,updatedAt"},
                    programs);
  Run run = co_await std::move(running);
  if (!run.success) co_return std::nullopt;
  co_return parse_pull_requests(run.out, branch, now);
}

asio::awaitable<std::optional<std::vector<Value>>> list_workflow_runs(fs::path folder, std::string branch,
                                                                      Programs programs, SystemTimePoint now) {
  auto asking = gh_available(folder, programs);
  if (!co_await std::move(asking)) co_return std::nullopt;
  auto running = gh(folder,
                    {"run", "list", "--branch", std::move(branch), "--limit", "5", "--json",
                     "name,status,conclusion,databaseId,workflowName,headBranch,event,createdAt,updatedAt,url"},
                    programs);
  Run run = co_await std::move(running);
  if (!run.success) co_return std::nullopt;
  co_return parse_workflow_runs(run.out, now);
}

// ---- parsers and rules

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<CommitSummary> parse_commit_line(std::string_view line) {
  const std::size_t first = line.find('\0');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = line.find('\0', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view hash = line.substr(0, first);
  CommitSummary commit;
  // Seven characters, not bytes: the output was decoded, so a stray non-ASCII byte stays whole.
  commit.sha = std::string(base::text::first_chars(hash, 7));
  commit.message = std::string(line.substr(first + 1, second - first - 1));
  commit.time = std::string(line.substr(second + 1));
  return commit;
}

std::vector<std::string> parse_branch_lines(std::string_view output) {
  constexpr std::string_view kOrigin = "origin/";
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  for (std::string_view line : split_lines(output)) {
    if (line.ends_with("/HEAD")) continue;
    if (line.starts_with(kOrigin)) line.remove_prefix(kOrigin.size());
    if (seen.contains(line)) continue;
    seen.emplace(line);
    names.emplace_back(line);
  }
  return names;
}

Value pull_request_summary(const Value& element, SystemTimePoint now) {
  const Value* state = member(element, "state");
  const Value* comments = member(element, "comments");
  const Value* rollup = member(element, "statusCheckRollup");
  const ChecksSummary checks = summarize_checks(rollup ? *rollup : Value());
  Value out = Value::object();
  out["number"] = member_or_null(element, "number");
  out["title"] = member_or_null(element, "title");
  out["status"] = state && state->is_string() ? unicode_lower(state->get_ref<const std::string&>()) : std::string();
  out["checks_status"] = checks.state;
  out["checks_failed"] = checks.failed;
  out["checks_running"] = checks.pending;
  out["checks_passed"] = checks.passed;
  out["checks_total"] = checks.total;
  out["comments"] = static_cast<std::uint64_t>(comments && comments->is_array() ? comments->size() : 0);
  out["branch"] = text_or_empty(element, "headRefName");
  out["base"] = member_or_null(element, "baseRefName");
  out["url"] = member_or_null(element, "url");
  out["time"] = time_ago(text_or_empty(element, "updatedAt"), now);
  return out;
}

Value workflow_run_summary(const Value& element, SystemTimePoint now) {
  Value out = Value::object();
  out["name"] = member(element, "workflowName") ? text_or_empty(element, "workflowName") : text_or_empty(element, "name");
  out["status"] = run_state(text_or_empty(element, "status"), text_or_empty(element, "conclusion"));
  out["id"] = member_or_null(element, "databaseId");
  out["event"] = member_or_null(element, "event");
  out["branch"] = member_or_null(element, "headBranch");
  out["duration"] = run_duration(text_or_empty(element, "createdAt"), text_or_empty(element, "updatedAt"));
  out["time"] = time_ago(text_or_empty(element, "createdAt"), now);
  out["url"] = member_or_null(element, "url");
  return out;
}

std::vector<Value> parse_pull_requests(std::string_view output, std::string_view branch, SystemTimePoint now) {
  std::vector<Value> prs;
  auto list = json_array(output);
  if (!list) return prs;
  prs.reserve(list->size());
  for (const Value& element : *list) prs.push_back(pull_request_summary(element, now));
  auto own = std::find_if(prs.begin(), prs.end(), [&](const Value& pr) {
    return pr.at("branch").get_ref<const std::string&>() == branch;
  });
  if (own != prs.end()) std::rotate(prs.begin(), own, own + 1);
  return prs;
}

std::vector<Value> parse_workflow_runs(std::string_view output, SystemTimePoint now) {
  std::vector<Value> runs;
  auto list = json_array(output);
  if (!list) return runs;
  runs.reserve(list->size());
  for (const Value& element : *list) runs.push_back(workflow_run_summary(element, now));
  return runs;
}

ChecksSummary summarize_checks(const Value& checks) {
  ChecksSummary summary;
  if (!checks.is_array() || checks.empty()) {
    summary.state = "none";
    return summary;
  }
  for (const Value& check : checks) {
    std::string state;
    const Value* text = member(check, "state");
    if (text && text->is_string()) {
      const std::string lower = ascii_lower(text->get_ref<const std::string&>());
      if (lower == "expected") state = "queued";
      else if (lower == "success") state = "pass";
      else if (lower == "pending") state = "running";
      else state = "fail";
    } else {
      state = run_state(text_or_empty(check, "status"), text_or_empty(check, "conclusion"));
    }
    if (state == "pass" || state == "skipped") ++summary.passed;
    else if (state == "queued" || state == "running") ++summary.pending;
    else ++summary.failed;  // "fail" and "cancelled"
  }
  summary.total = summary.failed + summary.pending + summary.passed;
  summary.state = summary.failed > 0 ? "failure" : summary.pending > 0 ? "pending" : "success";
  return summary;
}

std::string run_state(std::string_view status_text, std::string_view conclusion_text) {
  const std::string conclusion = ascii_lower(conclusion_text);
  const std::string status = ascii_lower(status_text);
  if (conclusion == "success" || conclusion == "neutral") return "pass";
  if (conclusion == "failure" || conclusion == "timed_out" || conclusion == "startup_failure" ||
      conclusion == "action_required")
    return "fail";
  if (conclusion == "skipped") return "skipped";
  if (!conclusion.empty()) return "cancelled";
  if (status == "queued" || status == "requested" || status == "waiting" || status == "pending") return "queued";
  return "running";
}

std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  auto year = digits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  auto month = digits(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  auto day = digits(text, pos, 2);
  if (!day || pos >= text.size()) return std::nullopt;
  const char separator = text[pos++];
  if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
  auto hour = digits(text, pos, 2);
  if (!hour || !expect(text, pos, ':')) return std::nullopt;
  auto minute = digits(text, pos, 2);
  if (!minute || !expect(text, pos, ':')) return std::nullopt;
  auto second = digits(text, pos, 2);
  if (!second) return std::nullopt;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;
  int offset_minutes = 0;
  const char zone = text[pos++];
  if (zone == '+' || zone == '-') {
    auto oh = digits(text, pos, 2);
    if (!oh || !expect(text, pos, ':')) return std::nullopt;
    auto om = digits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = (*oh * 60 + *om) * (zone == '-' ? -1 : 1);
  } else if (zone != 'Z' && zone != 'z') {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // A leap second counts as the second before it.
  const int whole_second = std::min(*second, 59);
  return sys_days(date) + hours(*hour) + minutes(*minute) + seconds(whole_second) - minutes(offset_minutes);
}

std::string time_ago(std::string_view time, SystemTimePoint now) {
  auto then = parse_rfc3339(time);
  if (!then) return {};
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
  const std::int64_t s = (now_seconds - *then).count();
  if (s < 60) return "just now";
  if (s < 3'600) return fmt::format("{}m ago", s / 60);
  if (s < 86'400) return fmt::format("{}h ago", s / 3'600);
  if (s < 2'592'000) return fmt::format("{}d ago", s / 86'400);
  if (s < 31'536'000) return fmt::format("{}mo ago", s / 2'592'000);
  return fmt::format("{}y ago", s / 31'536'000);
}

std::string run_duration(std::string_view start, std::string_view end) {
  auto from = parse_rfc3339(start);
  auto to = parse_rfc3339(end);
  if (!from || !to || *to <= *from) return {};
  const std::int64_t d = (*to - *from).count();
  if (d < 60) return fmt::format("{}s", d);
  return fmt::format("{}m {}s", d / 60, d % 60);
}

}  // namespace app_lib::companion_core::git_watcher::readers
