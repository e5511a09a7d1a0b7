#pragma once
// The git watcher's only contact with git and GitHub. Each reader runs git or gh once (or a few
// times) in a folder, reads its standard output and turns it into a small value. None of them
// reports an error text: a program that cannot start, exits with another code than 0 or overruns
// the run limit gives the reader's failure result (none, an empty list, a fallback or a failed
// listing). Standard error is captured and never looked at.
//
// The readers may be called from any task; each run is awaited on the caller's executor. The
// parsers below them are plain functions from text to a value, without I/O, so they can be
// fuzzed and table-tested directly.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::git_watcher::readers {

using Value = nlohmann::json;
using SystemTimePoint = std::chrono::system_clock::time_point;

// The programs the readers run and the bound on one run.
struct Programs {
  std::string git = "git";  // a bare name is looked up on PATH
  std::string gh = "gh";
  // A run still going after this is ended with its process group and counts as failed, so a
  // hung git or gh (a network stall, a credential prompt) cannot stop the watch for good.
  std::chrono::milliseconds run_limit{60'000};
  base::async::Clock* clock = nullptr;  // the run limit's clock; null: the real clock
};

// One commit of a branch content. Written as {"message", "sha", "time"}.
struct CommitSummary {
  std::string sha;      // the first seven characters of the full hash
  std::string message;  // the subject line
  std::string time;     // the relative author date as git words it
  bool operator==(const CommitSummary&) const = default;
};
Value to_json(const CommitSummary& commit);

// The outcome of summarize_checks; state is "failure", "pending", "success" or "none".
struct ChecksSummary {
  std::string state;
  std::uint64_t failed = 0;
  std::uint64_t pending = 0;
  std::uint64_t passed = 0;
  std::uint64_t total = 0;
  bool operator==(const ChecksSummary&) const = default;
};

// ---- readers (each runs git or gh in `folder`)

// The repository's top-level folder, as git prints it (trimmed). None without running git when
// the folder is not a plain absolute local path.
boost::asio::awaitable<std::optional<std::filesystem::path>> repo_root(std::string folder, Programs programs);
// The checked-out branch; none for a detached HEAD or a failed run. An empty name is a name.
boost::asio::awaitable<std::optional<std::string>> current_branch(std::filesystem::path folder,
                                                                  Programs programs);
// origin's default branch, else a local "main" or "master", else "main".
boost::asio::awaitable<std::string> origin_default_branch(std::filesystem::path folder, Programs programs);
// The commits of `branch` that `base` lacks (at most 20), or the 20 latest of `branch` when the
// two names are the same. A name that begins with "-" gives no commits (it would be an option).
boost::asio::awaitable<std::vector<CommitSummary>> recent_commits(std::filesystem::path folder, std::string base,
                                                                  std::string branch, Programs programs);
// Local branch names, then origin's branches that have no local one of the same name.
boost::asio::awaitable<std::vector<std::string>> list_branches(std::filesystem::path folder,
                                                               Programs programs);
// Whether gh --version succeeds; asked again at every use.
boost::asio::awaitable<bool> gh_available(std::filesystem::path folder, Programs programs);
// The repository's pull requests as PullRequestSummary objects, the first one of `branch`
// moved to the front; none when gh is missing or failed. `now` is the time the ages count to.
boost::asio::awaitable<std::optional<std::vector<Value>>> list_pull_requests(std::filesystem::path folder,
                                                                             std::string branch,
                                                                             Programs programs,
                                                                             SystemTimePoint now);
// The latest workflow runs of `branch` as WorkflowRunSummary objects; none when gh is missing
// or failed.
boost::asio::awaitable<std::optional<std::vector<Value>>> list_workflow_runs(std::filesystem::path folder,
                                                                             std::string branch,
                                                                             Programs programs,
                                                                             SystemTimePoint now);

// ---- parsers and rules

// Lines as the readers split output: a line ends at "\n", a "\r" right before it is dropped, a
// last line without "\n" counts.
std::vector<std::string_view> split_lines(std::string_view text);
// "<hash>\0<subject>\0<age>": none for fewer than three parts; the third keeps further NULs.
std::optional<CommitSummary> parse_commit_line(std::string_view line);
// for-each-ref output to branch names: "*/HEAD" skipped, "origin/" removed, each name once.
std::vector<std::string> parse_branch_lines(std::string_view output);
// gh's pull-request list output: one JSON array (else an empty list), each element summarised,
// the first one whose `branch` equals `branch` moved to the front.
std::vector<Value> parse_pull_requests(std::string_view output, std::string_view branch, SystemTimePoint now);
// gh's run list output: one JSON array (else an empty list), each element summarised.
std::vector<Value> parse_workflow_runs(std::string_view output, SystemTimePoint now);
// One element of each list (any JSON value; a non-object has every member missing).
Value pull_request_summary(const Value& element, SystemTimePoint now);
Value workflow_run_summary(const Value& element, SystemTimePoint now);

// Over a pull request's `statusCheckRollup` (a non-array counts as an empty list).
ChecksSummary summarize_checks(const Value& checks);
// One of "running", "pass", "skipped", "fail", "cancelled", "queued".
std::string run_state(std::string_view status, std::string_view conclusion);

// An RFC 3339 date and time as whole seconds in UTC (the fraction dropped); none when it cannot
// be read.
std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view text);
// "just now", "5m ago", "3h ago", "2d ago", "1mo ago", "1y ago"; empty for an unreadable time.
std::string time_ago(std::string_view time, SystemTimePoint now);
// "59s", "2m 5s"; empty when either time is unreadable or the end is not later than the start.
std::string run_duration(std::string_view start, std::string_view end);

}  // namespace app_lib::companion_core::git_watcher::readers
