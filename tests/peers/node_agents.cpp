#include "peers/node_agents.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "peers/build_paths.hpp"

namespace peers {

namespace {

std::vector<std::filesystem::path> search_path_dirs() {
  std::vector<std::filesystem::path> out;
  const char* path = std::getenv("PATH");
  std::string_view list = path ? path : "";
  while (!list.empty()) {
    const auto colon = list.find(':');
    const auto entry = list.substr(0, colon);
    if (!entry.empty()) out.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace

NodeAgents::NodeAgents() : dir_("korvel-node-agents") {
  install("claude", "fake_claude.js");
  install("codex", "fake_codex.js");
  install("opencode", "fake_opencode.js");
}

std::filesystem::path NodeAgents::node() {
  for (const auto& dir : search_path_dirs()) {
    const auto candidate = dir / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("no node on PATH: the Node fake agents need Node.js");
}

std::filesystem::path NodeAgents::scripts_dir() {
  return std::filesystem::path(KORVEL_FIXTURES_DIR).parent_path() / "peers" / "agents";
}

void NodeAgents::install(std::string_view name, std::string_view script) {
  const auto path = program(name);
  const auto record = dir_.path() / (std::string(name) + ".jsonl");
  {
    std::ofstream out(path);
    // The Node runtime by its absolute path: agents run with a prepared environment.
    out << "#!" << node().string() << "\n"
        << "require(" << nlohmann::json((scripts_dir() / std::string(script)).string()).dump() << ").main({ record: "
        << nlohmann::json(record.string()).dump() << " });\n";
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
}

std::string NodeAgents::path_env() const {
  const char* path = std::getenv("PATH");
  return dir_.path().string() + (path && *path ? std::string(":") + path : std::string());
}

std::vector<nlohmann::json> NodeAgents::records(std::string_view name) const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_.path() / (std::string(name) + ".jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    // A line still being appended is not complete yet.
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded()) out.push_back(std::move(value));
  }
  return out;
}

std::vector<nlohmann::json> NodeAgents::records(std::string_view name, std::string_view event) const {
  std::vector<nlohmann::json> out;
  for (auto& r : records(name))
    if (r.value("event", "") == event) out.push_back(std::move(r));
  return out;
}

}  // namespace peers
