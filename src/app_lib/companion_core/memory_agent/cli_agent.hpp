#pragma once
// The memory agent run: a one-off, non-interactive run of one of the user's agent programs
// (Claude Code, Codex, OpenCode) whose only tools are those of the `korvel-memory` server, trying
// the programs found one after another until one succeeds.
//
// What a run makes goes on every path out of it, failure and cancellation included: the run's
// agent token is revoked (after the configuration file that holds it is removed), and each
// attempt's private folders go when the attempt ends (a Codex sign-in the run refreshed is handed
// back first). At most one agent program of a run is alive at a time.
//
// Thread contract: the run is one coroutine on the caller's executor; the context is read-only
// and shared; the cancel signal may be fired from any thread.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/memory_agent/cli.hpp"
#include "app_lib/companion_core/memory_agent/mcp.hpp"
#include "app_lib/companion_core/one_shot_cli/cancel.hpp"
#include "app_lib/companion_core/one_shot_cli/isolation.hpp"
#include "base/async/clock.hpp"
#include "base/process/process.hpp"

namespace app_lib::companion_core::memory_agent::cli {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::memory_agent::cli";
inline constexpr std::string_view kDiagnosticsTarget = "app_lib::companion_core::memory_agent::cli::diagnostics";
inline constexpr std::string_view kNoCandidate = "no Claude, Codex, or OpenCode CLI found for memory agent";
inline constexpr std::string_view kCodexPromptBridge =
    "Run the memory extraction task below. Use the korvel-memory MCP tools when storing extracted memory.";

std::string_view label_of(CandidateKind kind);  // "Claude", "Codex", "OpenCode"

// Where a run's surroundings come from. Tests point the folders at their own and the catalogues
// at fixtures.
struct MemoryAgentRunOptions {
  base::async::Clock* clock = nullptr;  // null: the real clock
  std::filesystem::path temp_dir;       // empty: this user's private root in the temporary folder
  // The cached model list of a runtime program (runtime id, program path); empty hook: the
  // runtime metadata cache.
  std::function<std::vector<nlohmann::json>(std::string_view, const std::filesystem::path&)> cached_runtime_models;
  // Codex's model catalogue; empty hook: Codex's own model cache in the user's Codex home.
  std::function<std::optional<std::vector<nlohmann::json>>()> codex_catalogue;
};

struct MemoryAgentRequest {
  base::async::Clock::TimePoint deadline;
  std::shared_ptr<const mcp::MemoryContext> context;
  nlohmann::json run_context;
  std::string prompt;
  std::filesystem::path skill_path;
  one_shot_cli::process::CancelSignal stop;
  mcp::ExactIds exact;
  std::optional<CandidateKind> preferred;
};

// Success, or the error text: the token's, the entry's or the configuration file's, kNoCandidate,
// or each failed candidate's "<label>: <error>" joined with " | " (at most 2,000 characters).
boost::asio::awaitable<std::expected<void, std::string>> run_memory_agent(MemoryAgentRequest request,
                                                                          MemoryAgentRunOptions options = {});

// A memory or capture run's agent token, revoked when the run lets go of it, on every path.
class RunToken {
 public:
  RunToken(std::shared_ptr<adapter_bridge::AgentTokenService> service, adapter_bridge::MintedAgentToken token)
      : service_(std::move(service)), token_(std::move(token)) {}
  RunToken(const RunToken&) = delete;
  RunToken& operator=(const RunToken&) = delete;
  ~RunToken() {
    if (service_) service_->revoke_in_background(token_.id);
  }
  const std::string& token() const { return token_.token; }
  const std::string& id() const { return token_.id; }

 private:
  std::shared_ptr<adapter_bridge::AgentTokenService> service_;
  adapter_bridge::MintedAgentToken token_;
};

// ---- one attempt ----

// What an attempt is prepared from.
struct AttemptInputs {
  MemoryAgentCandidate candidate;
  std::optional<std::string> model;
  std::string prompt;
  std::filesystem::path skill_path;
  std::filesystem::path mcp_config;
  mcp::MemoryServerEntry entry;
  mcp::MemoryContext context;  // the run's copy, carrying its agent token
  nlohmann::json run_context;
};

// A folder removed with everything in it when dropped (errors ignored).
class OwnedFolder {
 public:
  explicit OwnedFolder(std::filesystem::path path) : path_(std::move(path)) {}
  OwnedFolder(OwnedFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  OwnedFolder& operator=(OwnedFolder&&) = delete;
  OwnedFolder(const OwnedFolder&) = delete;
  ~OwnedFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A prepared attempt: its command and the folders it owns until it is dropped.
// The prompt, which carries the conversation's summary, is the attempt's standard input, never
// part of its command line (which every local user can read).
struct PreparedAttempt {
  base::process::Command command;
  std::optional<one_shot_cli::isolation::PrivateRunDir> codex_run_dir;
  std::optional<OwnedFolder> opencode_run_dir;
  std::string input;
};

std::expected<PreparedAttempt, std::string> prepare_attempt(const AttemptInputs& inputs,
                                                            const MemoryAgentRunOptions& options);

// The runtime variables set on the command, except those the application's own environment
// already sets to a non-empty text (the child inherits those).
void apply_runtime_env(base::process::Command& command, const std::map<std::string, std::string>& runtime_env);

// XDG_DATA_HOME=<HOME>/.korvel-companion/opencode-starter, created when missing. Errors:
// "HOME missing: environment variable not found", "create OpenCode starter data dir: ...".
std::expected<void, std::string> prepare_opencode_starter_data(base::process::Command& command);

// Logs "<label> memory agent completed (<n> chars)" (n: bytes of the trimmed text) at info, or
// "<label> memory agent completed with empty stdout" at warning.
void log_memory_agent_outcome(std::string_view label, std::string_view stdout_bytes);

}  // namespace app_lib::companion_core::memory_agent::cli
