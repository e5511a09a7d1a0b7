#include <fstream>

#include <gtest/gtest.h>

#include "app_lib/companion_core/opencode_app_projects.hpp"
#include "base/json/text.hpp"
#include "peers/temp_dir.hpp"
#include "platform/known_folders.hpp"

namespace projects = app_lib::companion_core::opencode_app_projects;

namespace {

std::string state_with(const base::json::Value& local) {
  base::json::Value server = {{"projects", {{"local", local}}}};
  base::json::Value state = {{"server", base::json::dump(server)}};
  return base::json::dump(state);
}

TEST(OpenCodeAppProjects, HandsOffOnlyFoldersTheAppDoesNotList) {
  peers::TempDir dir;
  std::filesystem::create_directories(dir / "repo");
  std::filesystem::create_directories(dir / "other");
  std::filesystem::create_directory_symlink(dir / "repo", dir / "link");
  const std::string repo = std::filesystem::canonical(dir / "repo").string();
  const std::string listed = state_with({{{"worktree", (dir / "link").string() + "/"}}, {{"worktree", 3}}, "x"});

  EXPECT_EQ(projects::unlisted_folder(repo, listed), std::nullopt);
  EXPECT_EQ(projects::unlisted_folder((dir / "repo" / ".." / "repo").string(), listed), std::nullopt);
  EXPECT_EQ(projects::unlisted_folder((dir / "other").string(), listed),
            std::filesystem::canonical(dir / "other").string());
  EXPECT_EQ(projects::unlisted_folder(repo, std::nullopt), repo);
  EXPECT_EQ(projects::unlisted_folder(repo, R"({"server":{"projects":[]}})"), repo);
  EXPECT_EQ(projects::unlisted_folder(repo, state_with(base::json::Value::object())), repo);
  EXPECT_EQ(projects::unlisted_folder(repo, "not json"), repo);
  EXPECT_EQ(projects::unlisted_folder((dir / "missing").string(), std::nullopt), std::nullopt);
  EXPECT_EQ(projects::unlisted_folder("", std::nullopt), std::nullopt);
}

TEST(OpenCodeAppProjects, DisplayPathDropsExtendedLengthPrefixes) {
  EXPECT_EQ(projects::display_path(R"(\\?\UNC\server\share\repo)"), R"(\\server\share\repo)");
  EXPECT_EQ(projects::display_path(R"(\\?\C:\work)"), R"(C:\work)");
  EXPECT_EQ(projects::display_path("/home/u/repo"), "/home/u/repo");
}

TEST(OpenCodeAppProjects, ReadsTheAppsStateFile) {
  peers::TempDir dir;
  std::filesystem::create_directories(dir / "repo");
  platform::KnownFolders folders({{"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", (dir / "config").string()}});
  auto state = projects::state_file_path(folders);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, dir / "config" / "ai.opencode.desktop" / "opencode.global.dat");

  std::vector<std::string> queued;
  auto enqueue = [&](const std::string& folder) { queued.push_back(folder); };
  projects::check_project((dir / "repo").string(), folders, enqueue);  // the app never ran
  ASSERT_EQ(queued.size(), 1u);

  std::filesystem::create_directories(state->parent_path());
  std::ofstream(*state) << state_with({{{"worktree", (dir / "repo").string()}}});
  projects::check_project((dir / "repo").string(), folders, enqueue);
  EXPECT_EQ(queued.size(), 1u);
}

}  // namespace
