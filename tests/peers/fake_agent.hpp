#pragma once
// Fake agent programs for tests: korvel-fake-agent installed in a temp folder under the plain
// names the product looks for on PATH ("claude", "codex", ...), each following a script.
//
// A script is a JSON object:
//   {"steps": [...],          run in order
//    "exit_code": 0,          after the last step
//    "eof_exit_code": 0,      when a step reads and standard input has ended
//    "record_env": ["HOME"],  environment variables to record at start
//    "cases": [{"args_contain": ["--version"], "steps": [...], "exit_code": 0}]}
//                             the first case whose arguments all appear among the program's
//                             arguments runs instead of the top-level steps
// Steps (one key each, plus options):
//   {"stdout": "text"} / {"stderr": "text"}  a line ("raw": true: no line feed added)
//   {"stdout_json": {...}}                   the value as one compact JSON line
//   {"stdout_hex": "7b7d"}                   these bytes (any, not only UTF-8) and a line feed
//   {"stdout_fill": 5000000, "byte": "x"}    a line of that many bytes
//   {"sleep_ms": 50}                         pause
//   {"read_line": {}}                        read and record a line; {"echo": "stdout"|"stderr"}
//   {"wait_for": "text"}                     read lines until one contains the text
//   {"wait_for_json": {...}}                 read lines until a JSON one holds these keys/values
//   {"repeat": [steps]}                      run the steps again and again (ends at end of input)
//   {"exit": 3}                              exit with this code
//   {"hang": true}                           block until killed
//   {"close_stdout": true} / {"close_stdin": true}
//   {"raise": 11}                            die by this signal
// Texts may hold {{line}} (the last line read) and {{json:/pointer}} (that value of the last
// line read as JSON); in stdout_json a string that is exactly {{json:/pointer}} becomes the value
// itself, so {"id": "{{json:/id}}"} answers a request with its own id.
//
//   peers::FakeAgents agents;
//   agents.add("claude", nlohmann::json::parse(
//       R"({"steps":[{"stdout_json":{"type":"system"}},{"wait_for":"\"user\""},{"exit":0}]})"));
//   ... the code under test starts "claude" with PATH = agents.path_env() ...
//   EXPECT_EQ(agents.runs("claude").at(0).argv.at(1), "-p");
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/temp_dir.hpp"

namespace peers {

// The korvel-fake-agent executable of this build.
std::filesystem::path fake_agent_executable();

// What one run of a fake program did, read from its record file.
struct FakeRun {
  long pid = 0;
  std::vector<std::string> argv;
  std::string cwd;
  nlohmann::json env;                    // the script's record_env names → value or null
  std::vector<std::string> stdin_lines;  // lines read, in order
  std::optional<int> exit_code;          // absent when killed or still running
};

class FakeAgents {
 public:
  enum class Install { Link, Copy };

  FakeAgents();

  // The folder to put on PATH.
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Installs `name` in dir() following `script` and answers its path. Install::Copy copies the
  // executable for code that resolves links.
  std::filesystem::path add(std::string_view name, const nlohmann::json& script,
                            Install how = Install::Link);
  // Replaces the script of an installed program (its next runs follow it).
  void set_script(std::string_view name, const nlohmann::json& script);
  // dir() followed by ":" and the current PATH.
  std::string path_env() const;

  // Every run of `name` so far, in start order.
  std::vector<FakeRun> runs(std::string_view name) const;

 private:
  TempDir dir_;
};

}  // namespace peers
