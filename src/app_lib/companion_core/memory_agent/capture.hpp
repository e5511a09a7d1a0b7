#pragma once
// The capture agent run: turns one capture job's source packet into a checked list of memory
// candidates by running one of the user's agent programs (Claude Code, Codex, OpenCode) once,
// with the memory tool server in capture mode (read-only: every agent kind is denied the write
// tool) and the capture skill, and reading its final answer as a strict candidate envelope.
// When one program fails, the next is tried within the same overall deadline, each getting an
// equal share of the time left. The prompt, which carries the conversation, reaches the program
// through its standard input, never its command line (which every local user can read).
//
// What a run makes goes on every path out of it, failure and cancellation included: the MCP
// configuration file (holding the run's agent token), each attempt's private folder (a Codex
// sign-in the run refreshed is handed back first), and the token itself (revoked). At most one
// agent program of a run is alive at a time.
//
// Thread contract: the run is one coroutine on the caller's executor; the context is read-only
// and shared; the stop signal may be fired from any thread and ends the program running.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/exact_close/records.hpp"
#include "app_lib/companion_core/memory_agent/mcp.hpp"
#include "app_lib/companion_core/memory_capture/protocol.hpp"
#include "app_lib/companion_core/one_shot_cli/cancel.hpp"
#include "base/async/clock.hpp"

namespace app_lib::companion_core::memory_agent::capture {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::memory_agent::capture";
inline constexpr std::string_view kNoRunner = "no Claude, Codex, or OpenCode CLI found for capture";
inline constexpr std::string_view kSkillMissing = "memory-capture-agent SKILL.md not found";
inline constexpr std::string_view kSerializePacket = "serialize capture source packet";
inline constexpr std::string_view kOutputSize = "capture output is empty or oversized";
inline constexpr std::string_view kOutputNotJson = "capture output is not strict JSON";
inline constexpr std::size_t kMaxOutputBytes = 65536;
// The memory tool a capture run may never call.
inline constexpr std::string_view kWriteTool = "memory_write";

using Candidates = std::vector<memory_capture::protocol::Candidate>;

enum class CaptureRunnerKind { Claude, Codex, OpenCode };

struct CaptureRunner {
  CaptureRunnerKind kind = CaptureRunnerKind::Claude;
  std::filesystem::path program;
  bool starter = false;  // the OpenCode shipped in the resources folder
  bool operator==(const CaptureRunner&) const = default;
};

std::string_view runner_name(CaptureRunnerKind kind);  // "claude", "codex", "opencode"
std::string_view runner_label(CaptureRunnerKind kind);  // "memory Claude", ...

// Where a run's surroundings come from. Tests point the folders at their own and the catalogues
// at fixtures.
struct CaptureRunOptions {
  base::async::Clock* clock = nullptr;  // null: the real clock
  std::filesystem::path temp_dir;       // empty: this user's private root in the temporary folder
  // The cached model list of a runtime program (runtime id, program path); empty hook: the
  // runtime metadata cache.
  std::function<std::vector<nlohmann::json>(std::string_view, const std::filesystem::path&)> cached_runtime_models;
  // Codex's model catalogue; empty hook: Codex's own model cache in the user's Codex home.
  std::function<std::optional<std::vector<nlohmann::json>>()> codex_catalogue;
};

struct CaptureRequest {
  base::async::Clock::TimePoint deadline;
  std::shared_ptr<const mcp::MemoryContext> context;
  nlohmann::json source_packet;
  exact_close::ExtractionConfig config;
  one_shot_cli::process::CancelSignal stop;
};

// The candidates, or the failure text: the token's, kSkillMissing, the MCP entry's or file's,
// kSerializePacket, kNoRunner, or "memory capture {runner}: {failure code}" of the last attempt.
boost::asio::awaitable<std::expected<Candidates, std::string>> run_capture(CaptureRequest request,
                                                                            CaptureRunOptions options = {});

// ---- the steps, exposed for their tests ----

// {"execution_id": the packet's text or "capture", "memory_model": the model or null,
//  "project_id": the packet's text or ""}.
nlohmann::json capture_run_context(const nlohmann::json& packet, const exact_close::ExtractionConfig& config);
std::expected<std::string, std::string> capture_prompt(const nlohmann::json& packet);
// Claude, Codex, OpenCode found on the context's search path; the starter OpenCode when no
// OpenCode is found there and its program exists.
std::vector<CaptureRunner> capture_runners(const mcp::MemoryContext& context);
// Swaps the first runner of the configured kind with the first runner.
void prefer_runner(std::vector<CaptureRunner>& runners, std::optional<exact_close::ExtractionRunner> configured);
// Now plus the time left divided by the runners left (at least one second), never past the
// deadline.
base::async::Clock::TimePoint runner_deadline(base::async::Clock::TimePoint deadline, std::size_t runners_left,
                                              base::async::Clock::TimePoint now);
std::expected<Candidates, std::string> parse_capture_output(std::string_view message);

// The agent configurations of a capture run, read-only: the Codex config.toml text and the
// OpenCode configuration, each with the write tool turned off.
std::string codex_capture_config(const mcp::MemoryServerEntry& entry, const std::optional<mcp::CodexModelChoice>& choice);
nlohmann::json opencode_capture_config(const mcp::MemoryServerEntry& entry, const std::filesystem::path& instructions,
                                       const std::optional<std::string>& model, bool starter,
                                       const mcp::MemoryContext& context);

}  // namespace app_lib::companion_core::memory_agent::capture
