// The hotkey diagnostics log: switched on by its marker in the user's private folder only, its
// records as the worker writes them (typed text never named), the log's mode, link refusal and
// size cap.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "app_lib/hotkeys_windows/diagnostics.hpp"
#include "app_lib/hotkeys_windows/worker.hpp"
#include "app_lib/hotkeys_windows_registered.hpp"
#include "app_lib/lib/activity_register.hpp"
#include "peers/temp_dir.hpp"

namespace shortcuts_diagnostics_test {

using namespace app_lib;
using namespace app_lib::hotkeys_windows;
using namespace app_lib::hotkeys_windows_worker;
namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The records without their time stamp and process id, which are checked once.
std::vector<std::string> records(const fs::path& file) {
  std::vector<std::string> out;
  const std::regex head("^[0-9]+ pid=" + std::to_string(::getpid()) + " (.*)$");
  for (const auto& line : lines_of(file)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, head)) << line;
    out.push_back(m.size() > 1 ? m[1].str() : line);
  }
  return out;
}

class Diagnostics : public ::testing::Test {
 protected:
  Diagnostics() {
    fs::create_directory(folder_);
    ::chmod(folder_.c_str(), 0700);
  }
  void mark() { std::ofstream(folder_ / std::string(kDiagMarker)) << "on"; }
  fs::path log() const { return folder_ / std::string(kDiagLog); }

  peers::TempDir temp_{"korvel-diag-test"};
  fs::path folder_ = temp_ / "korvel-diag";
};

TEST_F(Diagnostics, TheMarkerSwitchesTheWorkersRecordsOnAtOnce) {
  lib::voice_active_flag() = false;
  lib::speech_active_flag() = false;
  lib::shortcut_recording_flag() = false;
  WorkerServices s;
  s.bindings = [] { return hotkeys_windows_registered::active_bindings({}); };
  s.revision = [] { return std::uint64_t{1}; };
  s.diag_enabled = [this] { return diag_enabled_in(folder_); };
  s.diag_log = [this](const std::string& line) { diag_log_in(folder_, line); };
  const auto start = Clock::time_point{} + std::chrono::hours(1);
  HotkeyWorker worker(s, start);
  platform::hotkeys::FakeInput input;
  Hook hook(input, {}, [&](HookEvent e) { worker.handle(e); }, [&] { return start; });
  auto run = [&] {
    for (auto b = input.wait_events(std::chrono::milliseconds(0)); !b.empty(); b = input.wait_events(std::chrono::milliseconds(0)))
      for (const auto& e : b) hook.process(e);
  };
  input.tap('A', 0x1E);
  run();
  EXPECT_FALSE(fs::exists(log()));  // no marker: nothing is written

  mark();
  input.tap('A', 0x1E);
  input.key(0xA2, true, 0x1D);
  input.key(0x1B, true, 0x01, true);
  run();
  EXPECT_EQ(records(log()), (std::vector<std::string>{"key other down", "key other up", "key ControlLeft vk=0xA2 scan=0x1D down",
                                                       "key Escape vk=0x1B scan=0x1 down injected"}));
  struct stat st{};
  ASSERT_EQ(::stat(log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Diagnostics, AFolderOrLogThatIsNotTheUsersOwnIsNeverUsed) {
  mark();
  EXPECT_TRUE(diag_enabled_in(folder_));
  // Open to others: someone else may have made it.
  ::chmod(folder_.c_str(), 0755);
  EXPECT_FALSE(diag_enabled_in(folder_));
  diag_log_in(folder_, "record");
  EXPECT_FALSE(fs::exists(log()));
  ::chmod(folder_.c_str(), 0700);
  // A link to the folder, or a log that is a link, is not followed.
  const fs::path link = temp_ / "link";
  fs::create_directory_symlink(folder_, link);
  EXPECT_FALSE(diag_enabled_in(link));
  const fs::path elsewhere = temp_ / "elsewhere";
  std::ofstream(elsewhere) << "";
  fs::create_symlink(elsewhere, log());
  diag_log_in(folder_, "record");
  EXPECT_EQ(fs::file_size(elsewhere), 0u);
  fs::remove(log());
  fs::remove(folder_ / std::string(kDiagMarker));
  EXPECT_FALSE(diag_enabled_in(folder_));
}

TEST_F(Diagnostics, TheLogStopsGrowingAtItsCap) {
  const std::string record(40, 'x');
  for (int i = 0; i < 10; ++i) diag_log_in(folder_, record, 200);
  const auto lines = lines_of(log());
  EXPECT_GE(lines.size(), 2u);
  EXPECT_LE(fs::file_size(log()), 200u);
  for (int i = 0; i < 10; ++i) diag_log_in(folder_, record, 200);
  EXPECT_EQ(lines_of(log()), lines);
}

TEST(DiagnosticsFolder, IsTheUsersOwnInTheTemporaryFolder) {
  EXPECT_EQ(diag_folder().filename(), "korvel-diag-" + std::to_string(::geteuid()));
}

}  // namespace shortcuts_diagnostics_test
