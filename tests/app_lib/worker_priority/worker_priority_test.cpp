#include "app_lib/worker_priority.hpp"

#include <csignal>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "peers/log_capture.hpp"
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace wp = app_lib::worker_priority;
using wp::WorkerRole;

// Captures what is logged during a test.
using peers::LogCapture;

// Scheduling operations that record their calls and answer as told.
struct FakeOps {
  std::expected<void, std::string> qos_answer;
  std::expected<void, std::string> raise_answer;
  std::vector<pid_t> qos_calls;
  std::vector<pid_t> raise_calls;

  wp::PriorityOps ops() {
    return {[this](pid_t pid) {
              qos_calls.push_back(pid);
              return qos_answer;
            },
            [this](pid_t pid) {
              raise_calls.push_back(pid);
              return raise_answer;
            }};
  }
};

TEST(WorkerPriority, RoleWordsAndReportLines) {
  struct Case {
    WorkerRole role;
    std::expected<void, std::string> qos;
    std::expected<void, std::string> raise;
    std::string line;
    bool raises;
  };
  const std::vector<Case> cases = {
      {WorkerRole::Voice, {}, {}, "worker=voice qos=ecoqos_off priority=above_normal", true},
      {WorkerRole::Voice, std::unexpected("Access is denied."),
       std::unexpected("Permission denied"),
       "worker=voice qos=unchanged(Access is denied.) priority=normal(Permission denied)", true},
      {WorkerRole::Whisper, {}, {}, "worker=whisper qos=ecoqos_off priority=normal", false},
      {WorkerRole::Vad, std::unexpected("Operation not supported"), {},
       "worker=vad qos=unchanged(Operation not supported) priority=normal", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    FakeOps fake{c.qos, c.raise, {}, {}};
    const auto spawned = wp::spawn_with_priority(
        {"/opt/worker", "--flag"}, c.role,
        [](const std::vector<std::string>& argv) -> std::expected<pid_t, std::string> {
          EXPECT_EQ(argv, (std::vector<std::string>{"/opt/worker", "--flag"}));
          return 4242;
        },
        fake.ops());
    ASSERT_TRUE(spawned.has_value());
    EXPECT_EQ(*spawned, 4242);
    EXPECT_EQ(fake.qos_calls, std::vector<pid_t>{4242});
    // Only the reply-voice helper has its priority changed.
    EXPECT_EQ(fake.raise_calls, c.raises ? std::vector<pid_t>{4242} : std::vector<pid_t>{});
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, base::log::Level::Info);
    EXPECT_EQ(log.records()[0].target, "app_lib::worker_priority");
    EXPECT_EQ(log.records()[0].message, c.line);
  }
}

TEST(WorkerPriority, StartFailureIsAnsweredUnchangedAndNothingElseHappens) {
  LogCapture log;
  FakeOps fake{{}, {}, {}, {}};
  const auto spawned = wp::spawn_with_priority(
      {"/opt/worker"}, WorkerRole::Voice,
      [](const std::vector<std::string>&) -> std::expected<pid_t, std::string> {
        return std::unexpected("program not found");
      },
      fake.ops());
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), "program not found");
  EXPECT_TRUE(fake.qos_calls.empty());
  EXPECT_TRUE(fake.raise_calls.empty());
  EXPECT_TRUE(log.records().empty());
}

TEST(WorkerPriority, MissingProgramGivesTheSystemError) {
  LogCapture log;
  const auto spawned =
      wp::spawn_with_priority({"/nonexistent/korvel-worker"}, WorkerRole::Vad);
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), "No such file or directory");
  EXPECT_TRUE(log.records().empty());

  EXPECT_FALSE(wp::spawn_in_own_process_group({}).has_value());
}

// argv[0] is a path as it stands: a bare name is not looked up on PATH.
TEST(WorkerPriority, BareProgramNameIsNotSearchedOnPath) {
  ASSERT_FALSE(std::filesystem::exists("sleep"));
  const auto spawned = wp::spawn_in_own_process_group({"sleep", "30"});
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), "No such file or directory");
}

// Ends and reaps a child started by the tests.
void end_child(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

int nice_of(pid_t pid) {
  errno = 0;
  const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  EXPECT_EQ(errno, 0);
  return value;
}

TEST(WorkerPriority, RealVoiceWorkerIsRaisedWhenPermitted) {
  LogCapture log;
  const int own_nice = nice_of(0);
  const auto child = wp::spawn_with_priority({"/bin/sleep", "30"}, WorkerRole::Voice);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(::getpgid(*child), *child);  // leads its own process group

  ASSERT_EQ(log.records().size(), 1u);
  const int child_nice = nice_of(*child);
  if (log.records()[0].message ==
      "worker=voice qos=unchanged(Operation not supported) priority=above_normal") {
    EXPECT_EQ(child_nice, std::max(-20, own_nice - wp::kAboveNormalNiceStep));
  } else {
    // Without the right to raise priority the worker keeps running at normal priority.
    EXPECT_EQ(log.records()[0].message,
              "worker=voice qos=unchanged(Operation not supported) "
              "priority=normal(Permission denied)");
    EXPECT_EQ(child_nice, own_nice);
  }
  end_child(*child);
}

TEST(WorkerPriority, RealVadWorkerKeepsItsPriority) {
  LogCapture log;
  const int own_nice = nice_of(0);
  const auto child = wp::spawn_with_priority({"/bin/sleep", "30"}, WorkerRole::Vad);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(nice_of(*child), own_nice);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].message,
            "worker=vad qos=unchanged(Operation not supported) priority=normal");
  end_child(*child);
}

TEST(WorkerPriority, WithoutALoggerTheVoiceWorkerIsStillAdjusted) {
  ASSERT_FALSE(base::log::has_sink());
  FakeOps fake{{}, {}, {}, {}};
  const auto spawned = wp::spawn_with_priority(
      {"/opt/worker"}, WorkerRole::Voice,
      [](const std::vector<std::string>&) -> std::expected<pid_t, std::string> { return 7; },
      fake.ops());
  ASSERT_TRUE(spawned.has_value());
  EXPECT_EQ(fake.qos_calls, std::vector<pid_t>{7});
  EXPECT_EQ(fake.raise_calls, std::vector<pid_t>{7});
}

TEST(WorkerPriority, HighestClassCoresAndThreadCounts) {
  std::vector<std::uint32_t> hybrid(8, 1);
  hybrid.insert(hybrid.end(), 16, 0);
  EXPECT_EQ(wp::count_highest_class_cores(hybrid), 8u);
  EXPECT_EQ(wp::thread_count_from(8u, 32u), 4u);

  const std::vector<std::uint32_t> uniform = {0, 0};
  EXPECT_EQ(wp::count_highest_class_cores(uniform), 2u);
  EXPECT_EQ(wp::thread_count_from(2u, 4u), 2u);

  EXPECT_EQ(wp::count_highest_class_cores({}), std::nullopt);
  EXPECT_EQ(wp::thread_count_from(std::nullopt, 12u), 4u);
  EXPECT_EQ(wp::thread_count_from(std::nullopt, 3u), 3u);
  EXPECT_EQ(wp::thread_count_from(std::nullopt, std::nullopt), 1u);
  EXPECT_EQ(wp::thread_count_from(std::nullopt, 0u), 1u);

  const unsigned threads = wp::helper_thread_count();
  EXPECT_GE(threads, 1u);
  EXPECT_LE(threads, 4u);
  EXPECT_EQ(wp::helper_thread_count(), threads);
}

class CpuTopologyTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "korvel-cpu-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  void write(const stdfs::path& relative, const std::string& text) {
    stdfs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }
  // A logical processor with its core's processor list and, when given, its capacity.
  void cpu(unsigned n, const std::string& core_cpus, std::optional<unsigned> capacity) {
    const std::string dir = "cpu" + std::to_string(n);
    write(dir + "/topology/core_cpus_list", core_cpus + "\n");
    if (capacity) write(dir + "/cpu_capacity", std::to_string(*capacity) + "\n");
  }
  stdfs::path root_;
};

TEST_F(CpuTopologyTest, CountsPhysicalCoresOfTheHighestCapacity) {
  // Two performance cores with two threads each, then four efficiency cores.
  write("online", "0-7\n");
  cpu(0, "0-1", 1024);
  cpu(1, "0-1", 1024);
  cpu(2, "2-3", 1024);
  cpu(3, "2-3", 1024);
  for (unsigned n = 4; n < 8; ++n) cpu(n, std::to_string(n), 512);
  EXPECT_EQ(wp::performance_core_count_at(root_), 2u);
}

TEST_F(CpuTopologyTest, CoresWithoutCapacityAllCount) {
  write("online", "0-3\n");
  cpu(0, "0,2", std::nullopt);
  cpu(1, "1,3", std::nullopt);
  cpu(2, "0,2", std::nullopt);
  cpu(3, "1,3", std::nullopt);
  EXPECT_EQ(wp::performance_core_count_at(root_), 2u);
}

TEST_F(CpuTopologyTest, OfflineProcessorsAreLeftOut) {
  write("online", "0,2\n");
  cpu(0, "0", 1024);
  cpu(1, "1", 2048);  // offline: not counted even though it is the largest
  cpu(2, "2", 1024);
  EXPECT_EQ(wp::performance_core_count_at(root_), 2u);
}

TEST_F(CpuTopologyTest, UnreadableTopologyGivesNothing) {
  EXPECT_EQ(wp::performance_core_count_at(root_), std::nullopt);  // no online list
  write("online", "0-1\n");
  cpu(0, "0", std::nullopt);
  EXPECT_EQ(wp::performance_core_count_at(root_), std::nullopt);  // cpu1 has no topology
  for (const char* bad : {"", "3-1", "x", "0-", "1,,2"}) {
    write("online", bad);
    EXPECT_EQ(wp::performance_core_count_at(root_), std::nullopt) << bad;
  }
}

TEST(WorkerPriority, ThisMachineHasSomeCores) {
  // The host's own topology either reads or answers nothing; it never answers 0.
  const auto cores = wp::performance_core_count();
  if (cores) {
    EXPECT_GE(*cores, 1u);
  }
  const auto logical = wp::available_logical_processors();
  ASSERT_TRUE(logical.has_value());
  EXPECT_GE(*logical, 1u);
}

}  // namespace
