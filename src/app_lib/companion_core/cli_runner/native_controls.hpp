#pragma once
// The service's controls of native sub-agents (`native_subagent.control`): pause a Claude task,
// a Codex child thread or an OpenCode child session, or hand it a new instruction. One control
// checks the request, builds the prompt (with the skills it names), finds the parent runtime
// (closing a dead one and recovering a missing parent within 30 s), and delivers through the
// parent's transport. The reply `native_subagent.control_result` carries the result or
// {"status": "failed", "error": text} and the request's `request_id`.
//
// Threading: every control is a task of its own; the registry lock is held only for look-ups
// and metadata updates, never across a write or a request: a Claude control is written through
// the runtime's own standard-input writer, under a time limit, after the lock is released.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace app_lib::companion_core::cli_runner {
class CliRunner;
}

namespace app_lib::companion_core::cli_runner::native_controls {

using Value = nlohmann::json;
template <class T>
using Task = boost::asio::awaitable<T>;
using Result = std::expected<Value, std::string>;

inline constexpr std::string_view kTarget = "app_lib::companion_core::cli_runner::native_controls";
inline constexpr std::string_view kParentRequired = "Native parent identity required";
inline constexpr std::string_view kChildRequired = "Native child identity required";
inline constexpr std::string_view kUnknownAction = "Unknown native control action";
inline constexpr std::string_view kDefaultInstruction = "Continue the existing task.";
inline constexpr std::string_view kAttachmentsFailed = "Could not prepare document attachments";
inline constexpr std::string_view kParentStopped =
    "The native parent runtime stopped; retry to restore the original parent.";
inline constexpr std::string_view kResumeParentFirst =
    "Resume the original parent conversation before controlling this native agent";
inline constexpr std::string_view kRecoveryTimedOut = "Native parent recovery timed out";
inline constexpr std::string_view kRecoveryFailed = "Native parent recovery failed";
inline constexpr std::string_view kNotRecovered = "Original native parent could not be recovered";
inline constexpr std::string_view kRecoveredMismatch = "Recovered native parent identity does not match";
inline constexpr std::string_view kChildParentRequired = "Native child parent identity required";
inline constexpr std::string_view kRecoveredProviderMismatch = "Recovered native provider does not match";
inline constexpr std::string_view kChildRecoveryTimedOut = "Native child recovery timed out";
inline constexpr std::string_view kParentChanged = "Recovered native parent changed before control";
inline constexpr std::string_view kProviderMismatch = "Native provider does not match the parent runtime";
inline constexpr std::string_view kPauseIdentityRequired = "Native child identity is required";
inline constexpr std::string_view kTooManyControls = "Too many unconfirmed native child messages";
inline constexpr std::string_view kForwardingMissingArguments = "Native forwarding prompt missing arguments";
inline constexpr std::string_view kRequestIdNotUuid = "Native control request id is not a UUID";
inline constexpr std::string_view kStdinWriteTimedOut = "Writing to Claude's standard input timed out";
inline constexpr std::string_view kSkillsNotList = "Native skill requests must be a list";
inline constexpr std::string_view kInvalidSkill = "Invalid process-selected skill identifier";
inline constexpr std::string_view kRecoveryUnavailable = "Native parent recovery is unavailable for this provider";
inline constexpr std::string_view kCodexUnavailable = "Codex native child controls are not part of this Korvel build";
inline constexpr std::string_view kAttachmentsUnsupported =
    "This Korvel build cannot attach images or documents to a message for a native agent yet.";

inline constexpr std::size_t kMaxPendingControls = 128;

// What the controls use of their neighbours; an unset member fails with an honest text.
struct NativeControlServices {
  // Prompt content (an array of content blocks) from a prompt and attachment descriptors.
  std::function<Task<Result>(std::string prompt, std::vector<Value> images)> prepare_attachments;
  // The start request that resumes the parent conversation of the request.
  std::function<Result(const Value& request)> recover_native_parent;
  // Codex: delivery to a child thread, and the child check after a recovery.
  std::function<Task<Result>(std::shared_ptr<RuntimeTransport> transport, Value request, std::string child,
                             std::string action, std::string prompt, std::vector<Value> images)>
      deliver_codex;
  std::function<Task<std::expected<void, std::string>>(std::shared_ptr<RuntimeTransport> transport, std::string child,
                                                       std::string child_parent)>
      recover_codex_child;
  // The skills that ship with the program (empty: none).
  std::filesystem::path skills_folder;
  std::chrono::nanoseconds recovery_budget = std::chrono::seconds(30);
  // The longest a control line may take to reach Claude's standard input.
  std::chrono::nanoseconds stdin_write_limit = std::chrono::seconds(10);
};

// `prepare_attachments` of a program without an attachment builder: a prompt alone becomes one
// text block; any attachment is refused with kAttachmentsUnsupported.
Task<Result> refuse_attachments(std::string prompt, std::vector<Value> images);

// The instruction with the named skills' guidance appended in one tagged block.
std::expected<std::string, std::string> attach_process_skills(const std::string& instruction, const Value& skills,
                                                              const std::filesystem::path& skills_folder);

// One control, start to end.
Task<Result> run_native_control(std::shared_ptr<CliRunner> runner, std::shared_ptr<const NativeControlServices> services,
                                Value request);
// run_native_control, then the reply frame to the service.
Task<void> handle_native_control(std::shared_ptr<CliRunner> runner,
                                 std::shared_ptr<const NativeControlServices> services, Value request);

}  // namespace app_lib::companion_core::cli_runner::native_controls
