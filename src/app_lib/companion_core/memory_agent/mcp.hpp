#pragma once
// What tells a memory or capture agent program about its only tool server, `korvel-memory`, and
// about its model: the server entry, the `mcpServers` file for Claude Code, the Codex
// `config.toml` text and the OpenCode configuration. Everything is synchronous; only the
// server-script check and the configuration file touch the disk.
//
// The entry's environment carries the run's own agent token: the configuration file holding it
// is created exclusively, never through a link, mode 0600, inside a fresh private 0700 folder in
// this user's private root, and goes (file and folder) when its owner is dropped. The folder also
// names the token's id, and its owner holds a lock on it while the run lives, so that what a
// crashed run left can be told from a live run's and cleaned up: at start the configuration files
// (the secrets) go, and once the companion can reach the service the tokens they named are
// revoked and the folders go.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/adapter_bridge_memory.hpp"
#include "app_lib/companion_core/exact_close/records.hpp"

namespace app_lib::companion_core::memory_agent::mcp {

using MemoryContext = adapter_bridge_memory::MemoryAgentContext;

inline constexpr std::string_view kServerName = "korvel-memory";
inline constexpr std::string_view kDefaultOpenRouterModel = "qwen/qwen3.8-flash";
inline constexpr std::string_view kDefaultOpenRouterBase = "https://openrouter.ai/api/v1";
inline constexpr std::string_view kNoStarterCredentials =
    "no usable memory model: bundled OpenCode has no routed credentials (pick a memory runner and model in Settings)";
inline constexpr std::string_view kMcpFilePrefix = "korvel-memory-mcp-";
// The file in a configuration's folder that names the agent token's id.
inline constexpr std::string_view kMcpTokenIdFile = "token-id";

struct MemoryServerEntry {
  std::string command = "node";
  std::vector<std::string> args;            // the server script's path
  std::map<std::string, std::string> env;  // keys in ascending byte order
};

// The close and the extraction lease an exact-mode entry works under.
struct ExactIds {
  exact_close::CanonicalUuid close_id;
  exact_close::CanonicalUuid lease_id;
};

// The model of a Codex run and the effort written into its configuration.
struct CodexModelChoice {
  std::string model;
  std::optional<std::string> reasoning_effort;
  bool operator==(const CodexModelChoice&) const = default;
};

// Exact mode with `exact`, capture mode with `capture`, both: "memory MCP mode cannot be exact
// and capture". The script <mcp servers>/memory/dist/index.js must exist ("memory MCP server not
// found at <path>"). `run_context`'s `execution_id` and `project_id` are read when strings.
std::expected<MemoryServerEntry, std::string> memory_server_entry(const MemoryContext& context,
                                                                  const nlohmann::json& run_context,
                                                                  const std::optional<ExactIds>& exact, bool capture);

// The `mcpServers` file of one run; removing it (or dropping the owner) removes the file and its
// private folder, then lets go of the folder's lock (`lock_fd`, the folder held under an
// exclusive lock; -1 for none).
class McpConfigFile {
 public:
  McpConfigFile(std::filesystem::path folder, std::filesystem::path file, int lock_fd = -1)
      : folder_(std::move(folder)), file_(std::move(file)), lock_fd_(lock_fd) {}
  McpConfigFile(McpConfigFile&& other) noexcept
      : folder_(std::exchange(other.folder_, {})),
        file_(std::exchange(other.file_, {})),
        lock_fd_(std::exchange(other.lock_fd_, -1)) {}
  McpConfigFile& operator=(McpConfigFile&& other) noexcept;
  McpConfigFile(const McpConfigFile&) = delete;
  McpConfigFile& operator=(const McpConfigFile&) = delete;
  ~McpConfigFile() { remove(); }

  const std::filesystem::path& path() const { return file_; }
  // Removes the file and its folder; errors ignored. Later calls do nothing.
  void remove() noexcept;

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
  int lock_fd_ = -1;
};

// {"mcpServers":{"korvel-memory":{"args":[...],"command":"node","env":{...}}}}, compact, in
// <parent>/korvel-memory-mcp-<uuid>/korvel-memory-mcp-<uuid>.json (`parent`: the private root of
// run folders when empty), beside the file "token-id" holding `token_id` (none when empty).
// Errors: "create memory MCP config: ...", "serialize memory MCP config: ...", "write memory MCP
// config: ...".
std::expected<McpConfigFile, std::string> write_mcp_servers_file(const MemoryServerEntry& entry,
                                                                 const std::filesystem::path& parent = {},
                                                                 std::string_view token_id = {});

// ---- what a crashed run left ----
//
// Leftovers are the configuration folders in `root` (the private root of run folders) that are
// real folders of this user and that no live run holds locked.

// Removes the configuration file of every leftover (the agent token in it), keeping the token id
// it names. Returns how many files went. For the program's start, before any run.
std::size_t remove_leftover_mcp_configs(const std::filesystem::path& root);

// Hands the token id of every leftover to `revoke` and removes the leftover with everything in
// it; a leftover whose id `revoke` cannot take (it returns false: no service to revoke through)
// stays for a later run, and one without a readable id just goes. Returns how many went.
std::size_t settle_leftover_mcp_folders(const std::filesystem::path& root,
                                        const std::function<bool(const std::string&)>& revoke);

// A token id as it may stand in the service's revoke path: 1 to 256 printable ASCII characters,
// none of the characters "/", "\\", "?", "#" and "%", and not "." or "..".
bool is_token_id(std::string_view id);

// The Codex configuration text (ends with a line feed). Without a choice the effort is "low";
// a choice without an effort writes no effort line.
std::string codex_memory_config(const MemoryServerEntry& entry, const std::optional<CodexModelChoice>& choice);

// With OPENROUTER_API_KEY among the runtime variables (even empty):
// KORVEL_OPENCODE_OPENROUTER_MODEL when not empty, else "qwen/qwen3.8-flash".
std::optional<std::string> openrouter_memory_model(const MemoryContext& context);

// The starter OpenCode goes through OpenRouter when it has a key (the requested model is then
// ignored), else needs a requested model; any other OpenCode takes the requested model, else
// the catalogue's pick, else none.
std::expected<std::optional<std::string>, std::string> route_opencode_memory_model(
    const std::optional<std::string>& requested, bool starter, const MemoryContext& context,
    std::span<const nlohmann::json> catalogue);

// The configuration handed to OpenCode in OPENCODE_CONFIG_CONTENT: instructions, the server,
// the model, every tool but the server's denied, and for the starter with a key an OpenRouter
// provider that reads the key from OpenCode's own environment.
nlohmann::json opencode_memory_config(const MemoryServerEntry& entry, const std::filesystem::path& instructions,
                                      const std::optional<std::string>& model, bool starter,
                                      const MemoryContext& context);

// ---- the run's preparations ----

// A copy of the context whose API key is the run's agent token.
MemoryContext with_run_api_key(const MemoryContext& context, std::string token);

// A picked model runs at effort "low".
CodexModelChoice requested_codex_model(std::string model);

// The first catalogue entry with a small-model token ("spark", "flash", "nano", "mini", "lite",
// "luna" between "-" or "." separators) and its lowest listed effort; nothing without a
// catalogue or such an entry.
std::optional<CodexModelChoice> choose_codex_memory_model(const std::optional<std::vector<nlohmann::json>>& catalogue);

}  // namespace app_lib::companion_core::memory_agent::mcp
