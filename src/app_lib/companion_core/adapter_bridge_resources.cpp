#include "app_lib/companion_core/adapter_bridge_resources.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/async/clock.hpp"
#include "app_lib/companion_core/adapter_bridge.hpp"
#include "app_lib/companion_core/adapter_bridge_tokens.hpp"
#include "app_lib/companion_core/agent_token.hpp"
#include "app_lib/companion_core/runtime_setup/plan.hpp"
#include "platform/host.hpp"

namespace app_lib::companion_core::adapter_bridge {

namespace stdfs = std::filesystem;

namespace {
constexpr std::string_view kProcessorName = "x86_64";
}

SecretsInFlight::Entry::Entry(std::shared_ptr<SecretsInFlight> set, std::string secret)
    : set_(std::move(set)), secret_(std::move(secret)) {
  if (!set_ || secret_.empty()) return;
  std::lock_guard lock(set_->mutex_);
  set_->secrets_.insert(secret_);
}

SecretsInFlight::Entry::~Entry() {
  if (!set_ || secret_.empty()) return;
  std::lock_guard lock(set_->mutex_);
  if (auto it = set_->secrets_.find(secret_); it != set_->secrets_.end()) set_->secrets_.erase(it);
  auto& finished = set_->finished_;
  if (auto it = std::find(finished.begin(), finished.end(), secret_); it != finished.end()) finished.erase(it);
  finished.push_back(std::move(secret_));
  if (finished.size() > kRemembered) finished.pop_front();
}

std::vector<std::string> SecretsInFlight::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out(secrets_.begin(), secrets_.end());
  out.insert(out.end(), finished_.begin(), finished_.end());
  return out;
}

CompanionResources::CompanionResources() = default;
CompanionResources::~CompanionResources() = default;

void CompanionResources::set_managed_env(std::optional<std::map<std::string, std::string>> env) {
  std::lock_guard lock(managed_mutex_);
  managed_env_ = std::move(env);
}

std::optional<std::map<std::string, std::string>> CompanionResources::managed_env() const {
  std::lock_guard lock(managed_mutex_);
  return managed_env_;
}

void CompanionResources::with_managed_env(
    const std::function<void(const std::optional<std::map<std::string, std::string>>&)>& fn) const {
  std::lock_guard lock(managed_mutex_);
  fn(managed_env_);
}

base::async::Clock& CompanionResources::effective_clock() const {
  return clock != nullptr ? *clock : base::async::real_clock();
}

stdfs::path node_dir(const stdfs::path& resource_dir) {
  return resource_dir / "resources" / fmt::format("node-{}", kProcessorName) / "bin";
}

std::string child_search_path(const stdfs::path& node_folder, const std::optional<stdfs::path>& home,
                              std::string_view inherited) {
  std::string out = node_folder.string();
  auto add = [&](std::string_view entry) {
    if (entry.empty()) return;
    out.push_back(platform::host::kPathListSeparator);
    out.append(entry);
  };
  if (home) {
    for (const char* sub : {".bun/bin", ".local/bin", ".volta/bin"}) add((*home / sub).string());
  }
  add(inherited);
  return out;
}

stdfs::path opencode_program(const stdfs::path& resource_dir) {
  // On this host the bundled programs carry no ".exe".
  return resource_dir / "resources" / fmt::format("opencode-{}", kProcessorName) / "bin" / "opencode";
}

std::string run_search_path(const stdfs::path& resource_dir) {
  const char* inherited = std::getenv("PATH");
  std::string path = child_search_path(node_dir(resource_dir), platform::host::user_profile(), inherited ? inherited : "");
  // The agent programs this program installed come right after its Node runtime.
  if (auto prefix = runtime_setup::default_agent_prefix()) {
    const std::string bin = runtime_setup::prefix_bin(*prefix).string();
    const std::size_t node_end = std::min(path.find(platform::host::kPathListSeparator), path.size());
    path.insert(node_end, std::string(1, platform::host::kPathListSeparator) + bin);
  }
  return path;
}

std::expected<std::shared_ptr<CompanionResources>, std::string> companion_resource_paths(
    const std::expected<stdfs::path, std::string>& resource_dir, std::string api_url, std::string token,
    std::uint16_t event_port, std::shared_ptr<AgentTokenService> agent_tokens, BridgeNeighbours neighbours) {
  if (!resource_dir) return std::unexpected(resource_dir.error());
  const stdfs::path resources = *resource_dir / "resources";
  auto out = std::make_shared<CompanionResources>();
  const stdfs::path node_folder = node_dir(*resource_dir);
  // On this host the bundled programs carry no ".exe".
  out->node_executable = node_folder / "node";
  out->bridge_script = resources / std::string(kBridgeScript);
  out->skills_dir = resources / "skills";
  out->mcp_servers_dir = resources / "mcp-servers";
  out->opencode_program = opencode_program(*resource_dir);
  out->search_path = run_search_path(*resource_dir);
  out->api_url = std::move(api_url);
  out->account_token = std::move(token);
  out->event_receiver_port = event_port;
  // One token client per companion run, its first spare minted while the companion starts.
  if (!agent_tokens) agent_tokens = agent_token_service(agent_token::new_client(out->api_url, out->account_token));
  out->agent_tokens = std::move(agent_tokens);
  out->agent_tokens->refill_spare_in_background();
  out->neighbours = std::move(neighbours);
  return out;
}

}  // namespace app_lib::companion_core::adapter_bridge
