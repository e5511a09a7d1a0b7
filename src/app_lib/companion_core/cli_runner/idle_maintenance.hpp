#pragma once
// Idle maintenance: a live runtime whose context has grown past its threshold is compacted while
// it has nothing to do, with the agent's own compaction (Claude Code's "/compact", Codex's
// "thread/compact/start", OpenCode's session summarize). After a turn leaves a runtime idle with a
// compaction due, a task waits 60 s, checks that the runtime is still idle and unchanged, starts
// the compaction and watches it every 250 ms until the session reader reports its end or its time
// runs out. A runtime that cannot be compacted, was compacted twice already, or whose compaction
// fails or times out is retired: closed (CompactionRecovery) with its unsent prompts put back at
// the front of the deferred starts.
//
// All state lives in markers of the runtime's metadata, read and written under the registry lock;
// every wake-up re-reads the entry and compares its generation, the timer token and (Claude Code)
// the compaction generation, so a turn, a new execution or a close that came in between wins.
// Nothing is written to an agent and no frame is sent while the registry lock is held.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace app_lib::companion_core::cli_runner {
class CliRunner;
}

namespace app_lib::companion_core::cli_runner::idle_maintenance {

inline constexpr std::string_view kTarget = "app_lib::companion_core::cli_runner::idle_maintenance";

inline constexpr std::chrono::seconds kScheduleWait{60};
inline constexpr std::chrono::milliseconds kWatchInterval{250};
inline constexpr std::chrono::seconds kCodexTimeout{300};
inline constexpr std::chrono::seconds kDefaultTimeout{60};
inline constexpr std::uint64_t kCompactionLimit = 2;
inline constexpr std::string_view kClaudeCompactMessage =
    "/compact Keep every open commitment to the user, the attached app and window with the last verified UI state, "
    "and the unfinished task steps. Drop raw tool output, UI trees and screenshots.";
inline constexpr std::string_view kNoNativeCompaction = "Runtime does not support native idle compaction";
inline constexpr std::string_view kIdleTimedOut = "Idle compaction timed out";

enum class ContextRetiredReason { CompactionFailed, CompactionLimit, CannotCompact };
std::string_view retired_reason_name(ContextRetiredReason reason);

// --- markers ---
bool schedule_compaction_timer(Value& metadata);
std::optional<std::string> compaction_timer_token(const Value& metadata);
void cancel_scheduled_compaction(Value& metadata);
bool begin_compaction(Value& metadata);
std::optional<ContextRetiredReason> retire_reason_before_compaction(const Value& metadata, bool capable);
void clear_compaction_markers(Value& metadata);
std::string new_claude_compaction_generation(Value& metadata);
bool claude_compaction_is_current(const Value& metadata, const std::string& generation);

// --- frames ---
Value context_compacting_frame(std::string execution_id, std::string cli_session_id, std::uint64_t timeout_seconds);
Value context_retired_frame(std::string execution_id, std::string cli_session_id, ContextRetiredReason reason);

// --- the session readers' side ---
// After a turn left the runtime idle: schedules one compaction check when a compaction is due.
boost::asio::awaitable<void> note_turn_for_idle_maintenance(std::shared_ptr<CliRunner> runner, std::string key,
                                                            IdentityGeneration generation);
// The task the schedule spawns.
boost::asio::awaitable<void> run_idle_compaction(std::shared_ptr<CliRunner> runner, std::string key,
                                                 IdentityGeneration generation, std::string token);
// The agent reported the end of an idle compaction (`failure`: its text when it failed).
boost::asio::awaitable<void> finish_idle_compaction(std::shared_ptr<CliRunner> runner, std::string key,
                                                    IdentityGeneration generation, std::optional<std::string> failure);
// Retires the runtime while it is still in the idle compaction that asked for it.
boost::asio::awaitable<void> retire_idle_runtime(std::shared_ptr<CliRunner> runner, std::string key,
                                                 IdentityGeneration generation, std::string detail,
                                                 ContextRetiredReason reason, std::optional<std::string> token,
                                                 std::optional<std::string> claude_generation);
boost::asio::awaitable<void> retire_after_failed_compaction(std::shared_ptr<CliRunner> runner, std::string key,
                                                            IdentityGeneration generation, std::string text);

}  // namespace app_lib::companion_core::cli_runner::idle_maintenance
