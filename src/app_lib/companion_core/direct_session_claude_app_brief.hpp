#pragma once
// The task brief of an in-app Claude start (a first message too long to type lives in a file of
// the checkout, and the app is given a one-line prompt that points at it), and the process-wide
// claims that keep two searches for the same start apart.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/companion_core/direct_session_claude_app_start.hpp"

namespace app_lib::companion_core::direct_session_claude_app_brief {

using direct_session_claude_app_start::PendingAppStart;

// `cwd` / ".korvel" / "briefs" / (session ref + ".md").
std::filesystem::path brief_path(std::string_view cwd, std::string_view session_ref);

// "Read the task brief in .korvel/briefs/{session ref}.md and do what it says."
std::string brief_prompt(std::string_view session_ref);

// Claims the record's session ref: the record back, or none when a search for it already runs.
// The holder ends the claim with release_pending.
std::optional<PendingAppStart> pending_briefs(PendingAppStart start);
// Ends a claim; a session ref that is not claimed is ignored.
void release_pending(std::string_view session_ref);

// Ends a claim when it goes out of scope (also when the task holding it is dropped).
class PendingClaim {
 public:
  explicit PendingClaim(std::string session_ref) : session_ref_(std::move(session_ref)) {}
  ~PendingClaim() { release_pending(session_ref_); }
  PendingClaim(const PendingClaim&) = delete;
  PendingClaim& operator=(const PendingClaim&) = delete;

 private:
  std::string session_ref_;
};

// Makes sure the exclude file holds the line ".korvel/" (white space around it allowed): appends
// it (after a line end when the old content lacks one), creating the file and its folders.
// The system's error text on failure (also for a file that is not UTF-8).
std::expected<void, std::string> ensure_exclude_line(const std::filesystem::path& exclude_file);

// How long git may take to name the checkout's exclude file.
inline constexpr std::chrono::seconds kGitLimit{5};

// Writes `message` as the task brief of `session_ref` in the checkout `cwd`: asks git for the
// checkout's exclude file and adds ".korvel/" to it, refuses a ".korvel" that is a link, then
// creates the brief's folders and writes the file. A failure is one of the fixed reasons
// ("Git did not answer for that folder.", "Git is not available for that folder.", "That folder
// is not a git checkout.", "The folder's .korvel is a link, so no task brief was written.") or
// "Could not write the task brief: " with the system's error text; what was done stays.
boost::asio::awaitable<std::expected<void, std::string>> write_brief(std::string cwd, std::string session_ref,
                                                                     std::string message,
                                                                     base::async::Clock& clock = base::async::real_clock(),
                                                                     std::string git_program = "git");

}  // namespace app_lib::companion_core::direct_session_claude_app_brief
