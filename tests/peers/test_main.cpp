// The main of every test program.
//
// Run plainly (`korvel_base_tests --gtest_filter=...`) it is GoogleTest's usual main. With
// `--korvel_each` it runs each selected test in a process of its own, forked from this one once
// the program is loaded and GoogleTest is set up: every test keeps the isolation of a fresh
// process (its own globals, signal dispositions, environment, file descriptors and leak check),
// while the costly part of a start (loading the sanitized core, its relocations and global
// constructors) is paid once per program run instead of once per test. CTest runs the programs
// this way, a shard at a time (`--korvel_shard=I/N`: the tests whose index is I modulo N).
//
// Each test's output is kept and printed only when it fails; a crash, a leak report or a hang
// (KORVEL_TEST_TIMEOUT seconds, 120 by default) fails the test it happened in, by name, and the
// shard goes on with the next test. With KORVEL_TEST_RECORDS set to a folder, one line per test
// (outcome, wall and CPU seconds, name) goes to a file there, for scripts/test's summary, and the
// output of each failed test to a file of its own (failed/<name>.log), which scripts/test prints
// at the end of a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/tls.hpp"

namespace {

struct Plan {
  int shard_index = 0;
  int shard_count = 1;
};

// Takes --korvel_each and --korvel_shard=I/N out of the arguments GoogleTest left.
std::optional<Plan> take_plan(int& argc, char** argv) {
  std::optional<Plan> plan;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--korvel_each") {
      if (!plan) plan.emplace();
      continue;
    }
    if (arg.starts_with("--korvel_shard=")) {
      if (!plan) plan.emplace();
      if (std::sscanf(argv[i] + std::strlen("--korvel_shard="), "%d/%d", &plan->shard_index,
                      &plan->shard_count) != 2 ||
          plan->shard_count < 1 || plan->shard_index < 0 ||
          plan->shard_index >= plan->shard_count) {
        std::fprintf(stderr, "bad %s: expected --korvel_shard=INDEX/COUNT\n", argv[i]);
        std::exit(2);
      }
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  return plan;
}

// GoogleTest's filter syntax: glob patterns separated by ':', then optionally '-' and the
// patterns to leave out.
bool glob_matches(const char* pattern, const char* end, const char* name) {
  for (; pattern != end; ++pattern, ++name) {
    if (*pattern == '*') {
      for (const char* rest = name;; ++rest) {
        if (glob_matches(pattern + 1, end, rest)) return true;
        if (*rest == '\0') return false;
      }
    }
    if (*name == '\0' || (*pattern != '?' && *pattern != *name)) return false;
  }
  return *name == '\0';
}

bool any_matches(std::string_view patterns, const std::string& name) {
  while (true) {
    auto colon = patterns.find(':');
    auto one = patterns.substr(0, colon);
    if (glob_matches(one.data(), one.data() + one.size(), name.c_str())) return true;
    if (colon == std::string_view::npos) return false;
    patterns.remove_prefix(colon + 1);
  }
}

bool filter_selects(std::string_view filter, const std::string& name) {
  auto dash = filter.find('-');
  auto positive = filter.substr(0, dash);
  if (positive.empty()) positive = "*";
  if (!any_matches(positive, name)) return false;
  return dash == std::string_view::npos || !any_matches(filter.substr(dash + 1), name);
}

std::vector<std::string> selected_tests(const Plan& plan) {
  const std::string filter = GTEST_FLAG_GET(filter);
  const bool disabled_too = GTEST_FLAG_GET(also_run_disabled_tests);
  std::vector<std::string> names;
  auto& unit = *::testing::UnitTest::GetInstance();
  int index = 0;
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const auto& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const auto& info = *suite.GetTestInfo(t);
      std::string name = std::string(info.test_suite_name()) + "." + info.name();
      bool disabled = std::string_view(info.test_suite_name()).starts_with("DISABLED_") ||
                      std::string_view(info.name()).starts_with("DISABLED_");
      if ((disabled && !disabled_too) || !filter_selects(filter, name)) continue;
      if (index++ % plan.shard_count == plan.shard_index) names.push_back(std::move(name));
    }
  }
  return names;
}

std::string read_all(int fd) {
  std::string text;
  char buffer[65536];
  ::lseek(fd, 0, SEEK_SET);
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

struct Outcome {
  std::string status;  // passed, skipped, failed
  std::string why;
  double wall = 0;
  double cpu = 0;
};

// Keeps a failed test's output in `folder`/failed/<name>.log ('/' of parameterised names as '_'):
// the reason first, then everything the test wrote.
void keep_failed_output(const char* folder, const std::string& name, const Outcome& outcome, const std::string& text) {
  std::string dir = std::string(folder) + "/failed";
  (void)::mkdir(dir.c_str(), 0755);
  std::string file = name;
  for (char& c : file)
    if (c == '/') c = '_';
  FILE* out = std::fopen((dir + "/" + file + ".log").c_str(), "we");
  if (!out) return;
  std::fprintf(out, "%s: %s (%.2f s, %.2f CPU-s)\n", name.c_str(), outcome.why.c_str(), outcome.wall, outcome.cpu);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
}

// Forks, runs one test in the child with its output in a memory file, and waits for it.
Outcome run_one(const std::string& name, double timeout_s, int records_fd) {
  int out = static_cast<int>(::syscall(SYS_memfd_create, "test-output", 0));
  if (out < 0) {
    std::perror("memfd_create");
    std::exit(2);
  }
  std::fflush(nullptr);
  auto started = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(2);
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::close(out);
    if (records_fd >= 0) ::close(records_fd);  // the test sees only the descriptors a program starts with
    GTEST_FLAG_SET(filter, name);
    std::exit(RUN_ALL_TESTS());
  }
  Outcome outcome;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool timed_out = false;
  if (pidfd >= 0) {
    pollfd wait_for{pidfd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&wait_for, 1, static_cast<int>(timeout_s * 1000))) < 0 && errno == EINTR) {
    }
    timed_out = ready == 0;
    ::close(pidfd);
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  outcome.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  outcome.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  std::string text = read_all(out);
  ::close(out);
  if (timed_out) {
    outcome.status = "failed";
    outcome.why = "timed out after " + std::to_string(static_cast<int>(timeout_s)) + " s";
  } else if (WIFSIGNALED(status)) {
    outcome.status = "failed";
    outcome.why = std::string("ended by signal ") + ::strsignal(WTERMSIG(status));
  } else if (WEXITSTATUS(status) != 0) {
    outcome.status = "failed";
    outcome.why = "exit code " + std::to_string(WEXITSTATUS(status));
    if (text.find("ERROR: LeakSanitizer") != std::string::npos) outcome.why = "leak, " + outcome.why;
  } else if (text.find("[  PASSED  ] 1 test") != std::string::npos) {
    outcome.status = "passed";
  } else if (text.find("[  SKIPPED ] 1 test") != std::string::npos) {
    outcome.status = "skipped";
  } else {
    outcome.status = "failed";
    outcome.why = "the test did not run";
  }
  if (outcome.status == "failed") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (const char* folder = std::getenv("KORVEL_TEST_RECORDS"); folder && *folder)
      keep_failed_output(folder, name, outcome, text);
  }
  return outcome;
}

int run_each_in_own_process(const Plan& plan, const char* program) {
  std::vector<std::string> names = selected_tests(plan);
  double timeout_s = 120;
  if (const char* value = std::getenv("KORVEL_TEST_TIMEOUT")) timeout_s = std::atof(value);
  FILE* records = nullptr;
  if (const char* folder = std::getenv("KORVEL_TEST_RECORDS"); folder && *folder) {
    std::string base = std::strrchr(program, '/') ? std::strrchr(program, '/') + 1 : program;
    std::string path = std::string(folder) + "/" + base + "." + std::to_string(plan.shard_index) +
                       "." + std::to_string(::getpid()) + ".tsv";
    records = std::fopen(path.c_str(), "we");
  }
  std::vector<std::string> failed;
  for (const auto& name : names) {
    std::printf("[ RUN      ] %s\n", name.c_str());
    std::fflush(stdout);
    Outcome outcome = run_one(name, timeout_s, records ? ::fileno(records) : -1);
    if (outcome.status == "failed") {
      failed.push_back(name);
      std::printf("[  FAILED  ] %s (%s; %.2f s, %.2f CPU-s)\n", name.c_str(), outcome.why.c_str(),
                  outcome.wall, outcome.cpu);
    } else {
      std::printf("[ %-8s ] %s (%.2f s, %.2f CPU-s)\n",
                  outcome.status == "passed" ? "OK" : "SKIPPED", name.c_str(), outcome.wall,
                  outcome.cpu);
    }
    std::fflush(stdout);
    if (records) {
      std::fprintf(records, "%s\t%.3f\t%.3f\t%s\n", outcome.status.c_str(), outcome.wall,
                   outcome.cpu, name.c_str());
      std::fflush(records);
    }
  }
  if (records) std::fclose(records);
  std::printf("%zu tests, %zu failed\n", names.size(), failed.size());
  for (const auto& name : failed) std::printf("[  FAILED  ] %s\n", name.c_str());
  return failed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  base::net::keep_tls_through_exit();
  ::testing::InitGoogleTest(&argc, argv);
  if (auto plan = take_plan(argc, argv)) return run_each_in_own_process(*plan, argv[0]);
  return RUN_ALL_TESTS();
}
