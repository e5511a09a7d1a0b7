#pragma once
// The companion's resources for the adapter bridge and the agent runs it prepares: the bundled
// programs and folders, the service address and account token, the managed runtime credentials,
// the persistent bridge's slot and request counter. Built once per companion run
// (companion_resource_paths) and shared by reference with every execution.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.hpp"
#include "base/json/fwd.hpp"

namespace base::async {
class Clock;
}
namespace app_lib::companion_core::cli_runner::cli_login_env {
class LoginFolders;
}

namespace app_lib::companion_core::adapter_bridge {

// A service token minted for one agent run: `id` names it for revocation, `token` is the
// credential handed to the run (never logged).
struct MintedAgentToken {
  std::string id;
  std::string token;
};

// The agent-token client the preparation mints through and revokes through. The companion's
// token client implements it.
class AgentTokenService {
 public:
  virtual ~AgentTokenService() = default;
  // A token for one run, or the user-facing failure text.
  virtual boost::asio::awaitable<std::expected<MintedAgentToken, std::string>> mint_agent_token() = 0;
  // Starts the revocation of a token and returns at once; failures are only logged.
  virtual void revoke_in_background(std::string id) = 0;
  // Starts minting the spare token in the background and returns at once (called once, when the
  // companion's resources are built). A service without a spare does nothing.
  virtual void refill_spare_in_background() {}
};

// What the bridge parameters and the preparation read from neighbouring modules. Each hook may be
// left empty; the defaults are written beside it.
struct BridgeNeighbours {
  // The user's default web browser; empty hook: none known.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> default_browser;
  // The browser lane in effect, "yours" or "korvel"; empty hook: "yours".
  std::function<boost::asio::awaitable<std::string>()> browser_lane;
  // The saved screen-recording folder; none for no saved folder, an unreadable setting or no
  // application handle. Empty hook: none.
  std::function<std::optional<std::filesystem::path>()> screen_recordings_directory;
  // The application's saved CLI logins, which the CLI login step turns a context's
  // `cli_login_id` into a configuration folder with. Null: the companion has no application
  // handle, so a context that names a login fails the step.
  std::shared_ptr<const cli_runner::cli_login_env::LoginFolders> login_folders;
};

class AdapterBridgeProcess;

// The run tokens handed to the bridge by the requests in flight and by the latest finished ones,
// so that the bridge's standard error, which may echo them, is logged without them. Its own task
// reads that stream, so a line written during a request may be read after the request returned:
// a secret therefore stays in the set after its entry ends, among the last kRemembered finished
// ones. Safe from any thread.
class SecretsInFlight {
 public:
  static constexpr std::size_t kRemembered = 256;

  // Holds one secret in the set for its lifetime, and among the remembered ones after it.
  class Entry {
   public:
    Entry(std::shared_ptr<SecretsInFlight> set, std::string secret);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    std::shared_ptr<SecretsInFlight> set_;
    std::string secret_;
  };
  std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::multiset<std::string> secrets_;
  std::deque<std::string> finished_;  // newest last, at most kRemembered
};

struct CompanionResources {
  CompanionResources();
  ~CompanionResources();
  CompanionResources(const CompanionResources&) = delete;
  CompanionResources& operator=(const CompanionResources&) = delete;

  std::filesystem::path node_executable;   // resources/node-x86_64/bin/node
  std::filesystem::path bridge_script;     // resources/mcp-servers/adapter-bridge/dist/index.js
  std::filesystem::path skills_dir;        // resources/skills
  std::filesystem::path mcp_servers_dir;   // resources/mcp-servers
  std::filesystem::path opencode_program;  // resources/opencode-x86_64/bin/opencode
  std::string search_path;                 // PATH for child programs
  std::string api_url;
  std::string account_token;
  std::uint16_t event_receiver_port = 30680;
  std::shared_ptr<AgentTokenService> agent_tokens;  // null: minting fails (companion_resource_paths always sets it)
  BridgeNeighbours neighbours;
  base::async::Clock* clock = nullptr;  // null: the real clock
  // This process's own environment as the bridge command reads it; empty hook: getenv.
  std::function<std::optional<std::string>(const std::string&)> own_env;

  // The managed runtime credentials (absent until the service sends some). Replacing them does
  // not touch a running bridge: the router stops it afterwards (stop_bridge).
  void set_managed_env(std::optional<std::map<std::string, std::string>> env);
  std::optional<std::map<std::string, std::string>> managed_env() const;
  // Runs `fn` on the managed environment under its lock (held only for the call).
  void with_managed_env(const std::function<void(const std::optional<std::map<std::string, std::string>>&)>& fn) const;

  base::async::Clock& effective_clock() const;

  // The persistent bridge: one slot behind an asynchronous lock, empty at first.
  base::async::AsyncMutex bridge_lock;
  std::unique_ptr<AdapterBridgeProcess> bridge;  // only under bridge_lock
  std::atomic<std::uint64_t> request_counter{1};
  std::shared_ptr<SecretsInFlight> secrets_in_flight = std::make_shared<SecretsInFlight>();

 private:
  mutable std::mutex managed_mutex_;
  std::optional<std::map<std::string, std::string>> managed_env_;
};

// Builds the resources of a companion run from the application's resource folder (the folder
// that holds "resources") and the start arguments. The child search path is the node folder,
// then the user's tool folders (~/.bun/bin, ~/.local/bin, ~/.volta/bin), then the inherited
// PATH, joined with ":". Without `agent_tokens` the companion's own agent-token client is created
// for `api_url` and `token`; either way the first spare token starts minting in the background.
// Error: the resolver's text when the resource folder is unknown.
std::expected<std::shared_ptr<CompanionResources>, std::string> companion_resource_paths(
    const std::expected<std::filesystem::path, std::string>& resource_dir, std::string api_url, std::string token,
    std::uint16_t event_port, std::shared_ptr<AgentTokenService> agent_tokens = nullptr,
    BridgeNeighbours neighbours = {});

// The node folder: resource folder / resources / node-x86_64 / bin.
std::filesystem::path node_dir(const std::filesystem::path& resource_dir);
// The OpenCode program: resource folder / resources / opencode-x86_64 / bin / opencode.
std::filesystem::path opencode_program(const std::filesystem::path& resource_dir);
// The child search path of a run: the node folder, the user's tool folders, then PATH.
std::string run_search_path(const std::filesystem::path& resource_dir);
// The search path for child programs: `node_folder`, the tool folders under `home` (when known),
// then `inherited` (when not empty), joined with ":".
std::string child_search_path(const std::filesystem::path& node_folder, const std::optional<std::filesystem::path>& home,
                              std::string_view inherited);

}  // namespace app_lib::companion_core::adapter_bridge
