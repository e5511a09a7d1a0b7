#include "app_lib/companion_core/one_shot_cli/isolation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "peers/log_capture.hpp"
#include "peers/scoped_env.hpp"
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
    enum { Folder, File, Link, TheirFolder } kind;
    bool removed;
  };
  // A folder of another user (made so here when the tests run as root).
  const bool as_root = ::geteuid() == 0;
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
      {"korvel-memory-codex-theirs", 2h, Entry::TheirFolder, false},
  };
  const fs::path target = elsewhere / "kept";
  fs::create_directory(target);
  std::ofstream(target / "inside") << "x";
  for (const auto& e : entries) {
    const fs::path p = tmp / e.name;
    if (e.kind == Entry::Folder || e.kind == Entry::TheirFolder) {
      fs::create_directory(p);
      std::ofstream(p / "file") << "x";
      if (e.kind == Entry::TheirFolder && as_root) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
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

// The sweep reaches only this user's private root: what lies in the shared temporary folder
// itself, whoever made it, stays.
TEST(LeftoverRunFolders, TheSweepReachesOnlyThePrivateRootAndLogsWhatItRemoved) {
  peers::TempDir tmp;
  peers::ScopedEnv scoped_tmp("TMPDIR", tmp.path().string());
  peers::LogCapture logs;
  sweep_leftover_run_dirs();
  EXPECT_TRUE(logs.records().empty());
  const auto root = private_temp_root();
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, tmp / ("korvel-runs-" + std::to_string(::geteuid())));
  const auto old = fs::file_time_type::clock::now() - 1h;
  for (auto name : {"korvel-memory-codex-a", "korvel-memory-codex-b", "korvel-dictation-polish-c"}) {
    fs::create_directory(*root / name);
    fs::last_write_time(*root / name, old);
    fs::create_directory(tmp / name);
    fs::last_write_time(tmp / name, old);
  }
  sweep_leftover_run_dirs();
  EXPECT_TRUE(logs.has(base::log::Level::Info, kLogTarget, "Removed 3 leftover private run directories"));
  EXPECT_TRUE(fs::is_empty(*root));
  for (auto name : {"korvel-memory-codex-a", "korvel-memory-codex-b", "korvel-dictation-polish-c"})
    EXPECT_TRUE(fs::exists(tmp / name)) << name;
}

TEST(LeftoverRunFolders, ThePrivateRootIsThisUsersOwnFolder) {
  peers::TempDir tmp;
  const fs::path root = tmp / ("korvel-runs-" + std::to_string(::geteuid()));
  ASSERT_EQ(private_temp_root_in(tmp.path()), root);
  EXPECT_EQ(peers::mode_of(root) & 07777, 0700u);
  fs::permissions(root, fs::perms::all, fs::perm_options::replace);
  ASSERT_EQ(private_temp_root_in(tmp.path()), root);
  EXPECT_EQ(peers::mode_of(root) & 07777, 0700u);  // made private again
  // A run folder made without a parent goes into the root.
  peers::ScopedEnv scoped_tmp("TMPDIR", tmp.path().string());
  auto made = create_private_run_dir(PrivateRunPurpose::CaptureCodex);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->path().parent_path(), root);
  made->release();

  // Planted by someone else: a link, or (as root) another user's folder.
  fs::remove_all(root);
  peers::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), root);
  EXPECT_EQ(private_temp_root_in(tmp.path()).error(), root.string() + " is a link");
  EXPECT_EQ(create_private_run_dir(PrivateRunPurpose::CaptureCodex).error(), kCreateRunDirFailed);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  if (::geteuid() == 0) {
    fs::remove(root);
    fs::create_directory(root);
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    EXPECT_EQ(private_temp_root_in(tmp.path()).error(), root.string() + " belongs to another user");
  }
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
