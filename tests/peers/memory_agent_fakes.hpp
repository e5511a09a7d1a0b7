#pragma once
// Fake one-shot agent programs for memory agent runs: shell scripts installed under the plain
// names "claude", "codex" and "opencode" in a temp folder (put it on the run's PATH). Every run
// records, in a folder of its own named after the program, its arguments, its environment and
// its working folder, then runs the test's own shell lines (which may look at the files the run
// was given, rewrite a sign-in, print events or hang) and exits 0 unless those lines exit.
//
//   peers::MemoryAgentFakes fakes;
//   fakes.add("codex", R"(echo '{"type":"turn.failed"}')");
//   ... run with search path fakes.dir() ...
//   EXPECT_EQ(fakes.args("codex").at(0), "exec");
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peers/temp_dir.hpp"

namespace peers {

class MemoryAgentFakes {
 public:
  const std::filesystem::path& dir() const { return bin_.path(); }
  // The folder a script may write into through "$REC" (its own record folder).
  std::filesystem::path record_dir(std::string_view name) const { return records_.path() / std::string(name); }

  // Installs `name` running `lines` after recording the start.
  std::filesystem::path add(std::string_view name, std::string_view lines = {});

  bool ran(std::string_view name) const;
  // The arguments after the program, in order (empty when it never ran).
  std::vector<std::string> args(std::string_view name) const;
  std::map<std::string, std::string> env(std::string_view name) const;
  std::string cwd(std::string_view name) const;
  // A file the script wrote into "$REC" (nothing when missing).
  std::optional<std::string> file(std::string_view name, std::string_view file) const;
  // The order in which the programs started ("claude", "codex", ...).
  std::vector<std::string> starts() const;

 private:
  TempDir bin_{"korvel-memory-fakes"};
  TempDir records_{"korvel-memory-fake-records"};
};

}  // namespace peers
