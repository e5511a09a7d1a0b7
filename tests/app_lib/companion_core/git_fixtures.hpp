#pragma once
// Fixtures of the git watcher tests: a real git repository in a temporary folder, and a fake gh
// program (a shell script) that prints the JSON files put beside it, exits with the codes put
// beside it and records every call.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/capture.hpp"
#include "peers/temp_dir.hpp"

namespace git_fixtures {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class GitRepo {
 public:
  GitRepo() {
    fs::create_directories(root_);
    git({"init", "-q", "-b", "main"});
  }
  const fs::path& root() const { return root_; }
  const fs::path& parent() const { return dir_.path(); }

  // Runs git in the repository; a failure fails the test. Returns standard output.
  std::string git(std::vector<std::string> args) const {
    std::vector<std::string> argv{"git", "-C", root_.string(), "-c", "user.name=Tester", "-c",
                                  "user.email=tester@example.invalid", "-c", "commit.gpgsign=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = base::process::run_and_capture(std::move(argv));
    EXPECT_TRUE(run && run->status.success()) << "git failed: " << (run ? run->err : run.error());
    return run ? run->out : std::string();
  }
  void commit(const std::string& message) const { git({"commit", "-q", "--allow-empty", "-m", message}); }
  std::string head() const { return git({"rev-parse", "HEAD"}).substr(0, 40); }

 private:
  peers::TempDir dir_{"korvel-git"};
  fs::path root_ = dir_ / "repo";
};

// gh as a script: `--version` succeeds unless "version.code" says otherwise; `pr ...` and
// `run ...` print "pr.json" / "run.json" and exit with "pr.code" / "run.code" (0 when absent);
// a file "hang" makes every call sleep instead. Each call's arguments are appended to "calls",
// one line per call, joined by blanks.
class FakeGh {
 public:
  FakeGh() {
    write_file(program(), R"(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$*" >> "$dir/calls"
[ -f "$dir/hang" ] && exec sleep 30
case "$1" in
  --version) name=version; echo "gh version 2.40.0" ;;
  pr) name=pr ;;
  run) name=run ;;
  *) exit 2 ;;
esac
[ -f "$dir/$name.json" ] && cat "$dir/$name.json"
code=0
[ -f "$dir/$name.code" ] && code=$(cat "$dir/$name.code")
exit "$code"
)");
    ::chmod(program().c_str(), 0755);
  }
  fs::path program() const { return dir_ / "gh"; }
  void set(const std::string& name, const std::string& text) const { write_file(dir_ / name, text); }
  void remove(const std::string& name) const { fs::remove(dir_ / name); }
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir_ / "calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // How many calls began with `prefix` ("pr list", "run list", "--version").
  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& line : calls())
      if (line.starts_with(prefix)) ++n;
    return n;
  }

 private:
  peers::TempDir dir_{"korvel-gh"};
};

}  // namespace git_fixtures
