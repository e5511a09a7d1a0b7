#pragma once
// The decisions the memory and capture agent runs delegate: which coding-agent programs are
// candidates and in which order, which OpenCode model a model setting stands for, how a failed
// run's own error event becomes a failure text, and how settings are written into the TOML file
// a Codex run reads.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::memory_agent::cli {

// What the candidate search reads of one memory agent run's settings.
struct MemoryAgentRunSettings {
  std::string child_path;                                  // PATH of the run's child processes
  std::optional<std::filesystem::path> starter_opencode;  // the OpenCode copy in the resources folder
};

struct ClaudeCandidate {
  std::filesystem::path path;
};
struct CodexCandidate {
  std::filesystem::path path;
};
struct OpenCodeCandidate {
  std::string path;      // as text
  bool starter = false;  // the copy shipped in the resources folder
};
using MemoryAgentCandidate = std::variant<ClaudeCandidate, CodexCandidate, OpenCodeCandidate>;

enum class CandidateKind { Claude, Codex, OpenCode };
CandidateKind kind_of(const MemoryAgentCandidate& candidate);

inline constexpr std::string_view kAllCandidatesFailed = "all memory agent CLI candidates failed";

// Claude, Codex, OpenCode in that order, each present only when found. `config` is the run's
// configuration object; its `runtime_source` "korvel_starter" restricts OpenCode to the starter.
std::vector<MemoryAgentCandidate> candidate_runtimes(const MemoryAgentRunSettings& settings,
                                                     const nlohmann::json& config);

// Swaps the first candidate of the preferred kind with the first element.
void prefer_runtime(std::vector<MemoryAgentCandidate>& candidates, std::optional<CandidateKind> preferred);

// The OpenCode model id of a model setting ("sonnet" -> "opencode/claude-sonnet-5").
std::string opencode_model_id(std::string_view model);

// The model to use when none is set, from the catalogue entries ({id, provider, free?}).
std::optional<std::string> default_opencode_model(std::span<const nlohmann::json> catalogue);
// The ids of one provider's entries not marked free, in catalogue order.
std::vector<std::string> provider_model_ids(std::span<const nlohmann::json> catalogue, std::string_view provider);

// The failure text taken from a program's JSON event lines, when one of them is an error.
std::optional<std::string> codex_error_event(std::string_view output);
std::optional<std::string> opencode_error_event(std::string_view output);

// The summary of a run in which every candidate failed.
std::string all_candidates_failed(std::span<const std::string> failures);

// TOML writing of the Codex configuration file.
std::string toml_quote(std::string_view text);
std::string toml_key(std::string_view key);
// One `key = "value"` line per string member of the object, in key order.
std::vector<std::string> toml_string_entries(const nlohmann::json& object);

// The key's value when it is a string of at least one character.
std::optional<std::string> non_empty_string_field(const nlohmann::json& value, std::string_view key);

}  // namespace app_lib::companion_core::memory_agent::cli
