#include "app_lib/companion_core/one_shot_cli/isolation.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"

namespace app_lib::companion_core::one_shot_cli::isolation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LeftoverRunFolders, OnlyOldRealFoldersWithAKnownPrefixGo) {
  peers::TempDir tmp;
  peers::TempDir elsewhere;
  const auto now = fs::file_time_type::clock::now();
  struct Entry {
    std::string name;
    std::chrono::seconds age;  // negative: in the future
    enum { Folder, File, Link } kind;
    bool removed;
  };
  const Entry entries[] = {
      {"korvel-memory-codex-0f8fad5b-d9cb-469f-a165-70867728950e", 31min, Entry::Folder, true},
      {"korvel-memory-codex-young", 29min, Entry::Folder, false},
      {"korvel-dictation-polish-edge", 1800s, Entry::Folder, true},
      {"korvel-capture-codex-edge", 1799s, Entry::Folder, false},
      {"korvel-capture-opencode-x", 2h, Entry::Folder, true},
      {"korvel-capture-codex-file", 2h, Entry::File, false},
      {"korvel-memory-codex-link", 2h, Entry::Link, false},
      {"korvel-other", 2h, Entry::Folder, false},
      {"korvel-memory-codex-future", -1h, Entry::Folder, false},
  };
  const fs::path target = elsewhere / "kept";
  fs::create_directory(target);
  std::ofstream(target / "inside") << "x";
  for (const auto& e : entries) {
    const fs::path p = tmp / e.name;
    if (e.kind == Entry::Folder) {
      fs::create_directory(p);
      std::ofstream(p / "file") << "x";
      fs::last_write_time(p, now - e.age);
    } else if (e.kind == Entry::File) {
      std::ofstream(p) << "x";
      fs::last_write_time(p, now - e.age);
    } else {
      fs::create_directory_symlink(target, p);
      fs::last_write_time(target, now - e.age);
    }
  }
  EXPECT_EQ(sweep_leftover_run_dirs_in(tmp.path(), now), 3u);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(fs::symlink_status(tmp / e.name)), !e.removed) << e.name;
  EXPECT_TRUE(fs::exists(target / "inside"));
  EXPECT_EQ(sweep_leftover_run_dirs_in(tmp / "missing", now), 0u);
}

TEST(LeftoverRunFolders, TheSweepOfTheTemporaryFolderLogsOnlyWhatItRemoved) {
  peers::TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  peers::LogCapture logs;
  sweep_leftover_run_dirs();
  EXPECT_TRUE(logs.records().empty());
  for (auto name : {"korvel-memory-codex-a", "korvel-memory-codex-b", "korvel-dictation-polish-c"}) {
    fs::create_directory(tmp / name);
    fs::last_write_time(tmp / name, fs::file_time_type::clock::now() - 1h);
  }
  sweep_leftover_run_dirs();
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_TRUE(logs.has(base::log::Level::Info, kLogTarget, "Removed 3 leftover private run directories"));
}

TEST(LeftoverRunFolders, PrivateRunFoldersArePrivateAndFresh) {
  peers::TempDir tmp;
  auto a = make_private_run_dir(kMemoryCodexPrefix, tmp.path());
  auto b = make_private_run_dir(kMemoryCodexPrefix, tmp.path());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->filename().string().starts_with(kMemoryCodexPrefix));
  struct stat st {};
  ASSERT_EQ(::lstat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(make_private_run_dir(kMemoryCodexPrefix, tmp / "missing"));
}

}  // namespace
}  // namespace app_lib::companion_core::one_shot_cli::isolation
