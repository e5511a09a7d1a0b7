#pragma once
// The fake agents written for Node (tests/peers/agents): a Claude-Code-like stdio agent, a
// Codex-like WebSocket JSON-RPC app server and an OpenCode-like HTTP server, installed in a temp
// folder under the plain names the product looks for ("claude", "codex", "opencode"). Each run
// appends what it did to a record file in that folder, one JSON object per line:
//   {"pid": 123, "event": "start", "argv": [program, args...], "cwd": ..., "env": {KORVEL_*, ...}}
//   {"pid": 123, "event": "prompt", ...}   the first prompt and every later one
// and further events of each kind ("control", "initialize", "thread", "session", "listening",
// "violation"). See the scripts for their protocol.
//
//   peers::NodeAgents agents;
//   ... the code under test finds "codex" on PATH = agents.path_env() ...
//   EXPECT_EQ(agents.records("codex", "prompt").size(), 1u);
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/temp_dir.hpp"

namespace peers {

class NodeAgents {
 public:
  // Installs "claude", "codex" and "opencode". Throws std::runtime_error when no Node runtime is
  // on PATH.
  NodeAgents();

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path program(std::string_view name) const { return dir_.path() / std::string(name); }
  // dir() followed by ":" and the current PATH.
  std::string path_env() const;

  // Every recorded event of `name` so far, in order; with `event`, only those.
  std::vector<nlohmann::json> records(std::string_view name) const;
  std::vector<nlohmann::json> records(std::string_view name, std::string_view event) const;

  // The Node runtime on this process's PATH.
  static std::filesystem::path node();
  // The folder of the scripts in the source tree.
  static std::filesystem::path scripts_dir();

 private:
  void install(std::string_view name, std::string_view script);
  TempDir dir_;
};

}  // namespace peers
