#include "peers/fake_agent.hpp"

#include "peers/build_paths.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace peers {

std::filesystem::path fake_agent_executable() {
  return std::filesystem::path(KORVEL_FAKE_AGENT_DIR) / "korvel-fake-agent";
}

FakeAgents::FakeAgents() : dir_("korvel-fake-agents") {}

std::filesystem::path FakeAgents::add(std::string_view name, const nlohmann::json& script,
                                      Install how) {
  auto path = dir() / std::string(name);
  if (how == Install::Link) {
    std::filesystem::create_symlink(fake_agent_executable(), path);
  } else {
    std::filesystem::copy_file(fake_agent_executable(), path);
  }
  set_script(name, script);
  return path;
}

void FakeAgents::set_script(std::string_view name, const nlohmann::json& script) {
  auto target = dir() / (std::string(name) + ".script.json");
  auto temp = dir() / (std::string(name) + ".script.json.tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << script.dump();
    if (!out) throw std::runtime_error("cannot write the fake agent's script " + temp.string());
  }
  std::filesystem::rename(temp, target);
}

std::string FakeAgents::path_env() const {
  const char* path = std::getenv("PATH");
  return dir().string() + (path && *path ? std::string(":") + path : std::string());
}

std::vector<FakeRun> FakeAgents::runs(std::string_view name) const {
  std::vector<FakeRun> runs;
  std::ifstream in(dir() / (std::string(name) + ".record.jsonl"));
  std::string line;
  auto run_of = [&runs](long pid) -> FakeRun* {
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
      if (it->pid == pid) return &*it;
    }
    return nullptr;
  };
  while (std::getline(in, line)) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object()) continue;
    long pid = event.value("pid", 0L);
    std::string kind = event.value("event", "");
    if (kind == "start") {
      FakeRun run;
      run.pid = pid;
      run.argv = event.value("argv", std::vector<std::string>{});
      run.cwd = event.value("cwd", "");
      run.env = event.value("env", nlohmann::json::object());
      runs.push_back(std::move(run));
    } else if (FakeRun* run = run_of(pid)) {
      if (kind == "stdin") run->stdin_lines.push_back(event.value("line", ""));
      if (kind == "exit") run->exit_code = event.value("code", 0);
    }
  }
  return runs;
}

}  // namespace peers
