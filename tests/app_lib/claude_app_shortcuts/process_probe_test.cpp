#include "app_lib/claude_app_shortcuts/process_probe.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "peers/temp_dir.hpp"

namespace {

namespace shortcuts = app_lib::claude_app_shortcuts;
namespace stdfs = std::filesystem;
using Args = std::vector<std::string>;

struct Seen {
  std::uint32_t pid = 0;
  shortcuts::CommandLine arguments;
  shortcuts::ProcessEntry entry;
  std::vector<stdfs::path> candidates;
};

shortcuts::UserDataDirMatcher recording(Seen& seen, shortcuts::UserDataDirMatch answer) {
  return [&seen, answer](std::uint32_t pid, const shortcuts::CommandLine& arguments, const shortcuts::ProcessEntry& entry,
                         std::span<const stdfs::path> candidates) {
    seen = {pid, arguments, entry, {candidates.begin(), candidates.end()}};
    return answer;
  };
}

TEST(ProcessProbe, HandsArgumentsEntryAndCandidatesToMatcher) {
  const std::vector<stdfs::path> candidates = {"/home/u/.config/Claude"};
  const shortcuts::ProcessEntry entry{42, 7, "claude"};
  Seen seen;
  const auto found = shortcuts::probe_process_user_data_dir(
      candidates, entry, recording(seen, candidates[0]),
      [](std::uint32_t pid) -> shortcuts::CommandLine { return Args{"claude", "--user-data-dir=/home/u/.config/Claude"}; });
  EXPECT_EQ(found, candidates[0]);
  EXPECT_EQ(seen.pid, 42u);
  EXPECT_EQ(seen.arguments, (Args{"claude", "--user-data-dir=/home/u/.config/Claude"}));
  EXPECT_EQ(seen.entry.parent_pid, 7u);
  EXPECT_EQ(seen.entry.executable, "claude");
  EXPECT_EQ(seen.candidates, candidates);
}

TEST(ProcessProbe, UnreadableCommandLineStillReachesMatcher) {
  Seen seen;
  seen.arguments = Args{"stale"};
  const auto found = shortcuts::probe_process_user_data_dir(
      {}, {43, 1, "gone"}, recording(seen, std::nullopt),
      [](std::uint32_t) -> shortcuts::CommandLine { return std::nullopt; });
  EXPECT_FALSE(found);
  EXPECT_EQ(seen.pid, 43u);
  EXPECT_FALSE(seen.arguments.has_value());
}

TEST(ProcessProbe, ReadsProcCommandLines) {
  peers::TempDir proc("korvel-proc");
  stdfs::create_directories(proc / "10");
  std::ofstream(proc / "10" / "cmdline", std::ios::binary) << std::string("app\0--user-data-dir=/a b\0", 25);
  stdfs::create_directories(proc / "11");
  std::ofstream(proc / "11" / "cmdline");  // a kernel thread or a process that ended
  EXPECT_EQ(shortcuts::read_process_command_line(10, proc.path()), (Args{"app", "--user-data-dir=/a b"}));
  EXPECT_FALSE(shortcuts::read_process_command_line(11, proc.path()));
  EXPECT_FALSE(shortcuts::read_process_command_line(12, proc.path()));
  // This process's own command line is readable through the real /proc.
  const auto own = shortcuts::read_process_command_line(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->empty());
}

}  // namespace
