// The git watcher's readers of gh and git output. The input's first line is a branch name and the
// rest is program output: read as gh's pull-request list and run list, line by line as git log's
// commit lines, whole as for-each-ref output and as a check list, and its first two lines as the
// times of an age and a duration. Every summary has the members and types the frames promise.
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/git_watcher_readers.hpp"
#include "base/json/text.hpp"
#include "fuzz_support.hpp"

namespace {

namespace readers = app_lib::companion_core::git_watcher::readers;
using Value = nlohmann::json;

const readers::SystemTimePoint kNow{std::chrono::seconds(1767225600)};

bool is_run_state(const Value& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s == "running" || s == "pass" || s == "skipped" || s == "fail" || s == "cancelled" || s == "queued";
}

void check_pull_request(const Value& pr) {
  fuzz::check(pr.is_object() && pr.size() == 13, "a pull request summary without its thirteen members");
  for (const char* key : {"status", "checks_status", "branch", "time"})
    fuzz::check(pr.at(key).is_string(), "a pull request text member that is not a text");
  const auto count = [&](const char* key) { return pr.at(key).get<std::uint64_t>(); };
  fuzz::check(count("checks_total") == count("checks_failed") + count("checks_running") + count("checks_passed"),
              "check counts that do not add up");
  fuzz::check(pr.at("comments").is_number_unsigned(), "a comment count that is not a count");
}

void check_run(const Value& run) {
  fuzz::check(run.is_object() && run.size() == 8, "a run summary without its eight members");
  fuzz::check(run.at("name").is_string() && run.at("duration").is_string() && run.at("time").is_string(),
              "a run text member that is not a text");
  fuzz::check(is_run_state(run.at("status")), "a run status outside the six run states");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const std::size_t cut = input.find('\n');
  const std::string_view branch = cut == std::string_view::npos ? std::string_view() : input.substr(0, cut);
  const std::string_view output = cut == std::string_view::npos ? input : input.substr(cut + 1);

  const auto prs = readers::parse_pull_requests(output, branch, kNow);
  for (const Value& pr : prs) check_pull_request(pr);
  if (!prs.empty()) {
    bool own = false;
    auto branch_of = [](const Value& pr) -> const std::string& { return pr.at("branch").get_ref<const std::string&>(); };
    for (const Value& pr : prs) own |= branch_of(pr) == branch;
    fuzz::check(!own || branch_of(prs.front()) == branch, "the branch's own pull request is not first");
  }
  for (const Value& run : readers::parse_workflow_runs(output, kNow)) check_run(run);

  const auto lines = readers::split_lines(output);
  for (std::string_view line : lines) {
    if (auto commit = readers::parse_commit_line(line))
      fuzz::check(commit->sha.size() <= line.size(), "a commit hash longer than its line");
  }
  const auto names = readers::parse_branch_lines(output);
  for (std::size_t i = 0; i < names.size(); ++i) {
    fuzz::check(!names[i].ends_with("/HEAD"), "a HEAD line kept as a branch");
    for (std::size_t j = 0; j < i; ++j) fuzz::check(names[i] != names[j], "a branch name kept twice");
  }

  const std::string_view first = lines.size() > 0 ? lines[0] : std::string_view();
  const std::string_view second = lines.size() > 1 ? lines[1] : std::string_view();
  (void)readers::time_ago(first, kNow);
  const std::string duration = readers::run_duration(first, second);
  fuzz::check(duration.empty() || duration.back() == 's', "a duration that is not in seconds");
  const auto checks = base::json::parse(output);
  const auto summary = readers::summarize_checks(checks ? *checks : Value());
  fuzz::check(summary.total == summary.failed + summary.pending + summary.passed, "check counts that do not add up");
  return 0;
}
