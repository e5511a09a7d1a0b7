#include "app_lib/companion_core/opencode_app_projects.hpp"

#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/coding_app_handoff.hpp"
#include "base/async/runtime.hpp"
#include "base/fs/file.hpp"
#include "base/json/text.hpp"
#include "platform/known_folders.hpp"

namespace app_lib::companion_core::opencode_app_projects {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxStateFile = 64 * 1024 * 1024;

// The worktrees of the app's local projects; empty when the state has another shape.
std::vector<std::string> listed_worktrees(const std::string& contents) {
  std::vector<std::string> out;
  auto state = base::json::parse_outside_or_discarded(contents);
  if (state.is_discarded() || !state.is_object()) return out;
  auto server = state.find("server");
  if (server == state.end() || !server->is_string()) return out;
  auto inner = base::json::parse_outside_or_discarded(server->get_ref<const std::string&>());
  if (inner.is_discarded() || !inner.is_object()) return out;
  auto projects = inner.find("projects");
  if (projects == inner.end() || !projects->is_object()) return out;
  auto local = projects->find("local");
  if (local == projects->end() || !local->is_array()) return out;
  for (const auto& project : *local) {
    if (!project.is_object()) continue;
    auto worktree = project.find("worktree");
    if (worktree != project.end() && worktree->is_string()) out.push_back(worktree->get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<fs::path> state_file_path(const platform::KnownFolders& folders) {
  auto roaming = folders.get(platform::KnownFolder::RoamingAppData);
  if (!roaming) return std::nullopt;
  return *roaming / "ai.opencode.desktop" / "opencode.global.dat";
}

std::string display_path(std::string_view canonical) {
  if (canonical.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(canonical.substr(8));
  if (canonical.starts_with("\\\\?\\")) return std::string(canonical.substr(4));
  return std::string(canonical);
}

std::optional<std::string> unlisted_folder(std::string_view folder, const std::optional<std::string>& state_contents) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(std::string(folder)), ec);
  if (ec || folder.empty()) return std::nullopt;
  if (state_contents) {
    for (const auto& worktree : listed_worktrees(*state_contents)) {
      const fs::path listed = fs::canonical(fs::path(worktree), ec);
      if (!ec && listed == canonical) return std::nullopt;
    }
  }
  return display_path(canonical.string());
}

void check_project(std::string_view folder, const platform::KnownFolders& folders, const Enqueue& enqueue) {
  std::optional<std::string> contents;
  if (auto path = state_file_path(folders)) {
    if (auto text = base::fs::read_file(*path, kMaxStateFile)) contents = std::move(*text);
  }
  if (auto unlisted = unlisted_folder(folder, contents)) enqueue(*unlisted);
}

namespace {
boost::asio::awaitable<void> check_in_background(std::string folder) {
  auto job = base::async::run_blocking([folder] {
    check_project(folder, platform::known_folders(), [](const std::string& found) {
      coding_app_handoff::enqueue(coding_app_handoff::CodingApp::OpenCode, "opencode-project:" + found, found,
                                  coding_app_handoff::HandoffReady::after(0));
    });
  });
  co_await std::move(job);
}
}  // namespace

void hand_off_project(std::string folder) {
  base::async::spawn(base::async::default_runtime().executor(), check_in_background(std::move(folder)),
                     "app_lib::companion_core::opencode_app_projects");
}

}  // namespace app_lib::companion_core::opencode_app_projects
