#pragma once
// Runs a program as a child with pipes on its standard input, output and error, for tests that
// drive a peer program directly (the fake agent's own tests, for one). Reads and waits take a
// timeout and throw peers::WaitTimeout instead of hanging.
//
//   peers::ChildProcess child({.argv = {"claude", "-p"}, .env = {{"PATH", agents.path_env()}}});
//   child.write_stdin("hello\n");
//   EXPECT_EQ(child.read_stdout_line(), "hello");
//   EXPECT_EQ(child.wait(), 0);
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "peers/wait.hpp"

namespace peers {

class ChildProcess {
 public:
  struct Options {
    // argv[0] without a "/" is looked up in the PATH of the child's environment.
    std::vector<std::string> argv;
    // Set in (or replaced in) a copy of this process's environment.
    std::vector<std::pair<std::string, std::string>> env;
    std::filesystem::path cwd;  // empty: this process's folder
  };

  // Throws std::runtime_error when the program cannot be found or started.
  explicit ChildProcess(Options options);
  // Kills (SIGKILL) the child when it is still running, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const;

  void write_stdin(std::string_view text);
  void close_stdin();

  // The next line of standard output (error) without its line feed.
  std::string read_stdout_line(std::chrono::milliseconds timeout = kWaitTimeout);
  std::string read_stderr_line(std::chrono::milliseconds timeout = kWaitTimeout);
  // Exactly `count` bytes of standard output (binary protocols).
  std::string read_stdout_bytes(std::size_t count, std::chrono::milliseconds timeout = kWaitTimeout);
  // The rest of standard output (error) up to its end.
  std::string read_stdout_to_end(std::chrono::milliseconds timeout = kWaitTimeout);
  std::string read_stderr_to_end(std::chrono::milliseconds timeout = kWaitTimeout);

  void kill(int signal = SIGKILL);
  // The exit code, or 128 + the signal's number when a signal ended it.
  int wait(std::chrono::milliseconds timeout = kWaitTimeout);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace peers
