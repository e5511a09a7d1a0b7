// Path checks and the bounded directory scan on a real temporary folder.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/path_params.hpp"
#include "peers/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::companion_core::desktop_actions;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

std::string path_error_of(const auto& result) { return result ? std::string("<ok>") : result.error(); }

std::vector<std::string> names(const FileSearch& found) {
  std::vector<std::string> out;
  for (const auto& r : found.results) out.push_back(r.name);
  return out;
}

TEST(DesktopActionPaths, PathChecks) {
  peers::TempDir dir("korvel-paths");
  touch(dir / "file.txt");
  fs::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_EQ(path_error_of(validate_absolute_path("relative/x")), "path must be absolute");
  EXPECT_EQ(path_error_of(validate_absolute_path("C:/x")), "path must be absolute");
  EXPECT_EQ(validate_absolute_path("/no/such ").value(), fs::path("/no/such "));  // not trimmed, not read
  EXPECT_EQ(path_error_of(validate_existing_path("/no/such")), "path does not exist");
  EXPECT_EQ(path_error_of(validate_existing_path((dir / "dangling").string())), "path does not exist");
  EXPECT_EQ(path_error_of(validate_existing_path(std::string("/tmp\0x", 6))), "path does not exist");
  EXPECT_EQ(path_error_of(validate_directory((dir / "file.txt").string())), "path must be a directory");
  EXPECT_EQ(path_error_of(validate_directory(dir.path().string())), "<ok>");
}

TEST(DesktopActionPaths, NewNames) {
  EXPECT_EQ(validate_new_name("  report.txt ").value_or(""), "report.txt");
  EXPECT_EQ(validate_new_name("ab:c").value_or(""), "ab:c");
  EXPECT_EQ(path_error_of(validate_new_name(" \t")), "new_name must not be empty");
  for (const std::string& bad : std::vector<std::string>{"a/b", "a\\", "..", ".", "C:x", std::string("a\0b", 3), "dir/"}) {
    EXPECT_EQ(path_error_of(validate_new_name(bad)), "new_name must be a basename, not a path") << bad;
  }
}

TEST(DesktopActionPaths, FileTypeFilter) {
  auto images = parse_file_type_filter({" Image ", "any", ""});
  ASSERT_TRUE(images);
  FileTypeFilter expected;
  expected.add(FileKind::image);
  EXPECT_EQ(*images, expected);
  EXPECT_TRUE(parse_file_type_filter({"any"})->empty());
  EXPECT_EQ(path_error_of(parse_file_type_filter({"image", " Video "})), "unsupported file type:  Video ");
}

TEST(DesktopActionPaths, RecordsAndKinds) {
  peers::TempDir dir("korvel-search");
  touch(dir / "Q3 REPORT.pdf");
  touch(dir / "photo.JPG");
  touch(dir / "notes.");
  touch(dir / "README");
  fs::create_directory(dir / "Tools.app");
  touch(dir / "Tools.app" / "inner-photo.png");
  auto all = search_files(dir.path(), "", 50, {});
  std::map<std::string, FileRecord> by_name;
  for (const auto& r : all.results) by_name[r.name] = r;
  ASSERT_EQ(by_name.size(), 5u) << "the .app folder is recorded but never entered";
  EXPECT_EQ(by_name["Q3 REPORT.pdf"].kind, FileKind::document);
  EXPECT_EQ(by_name["photo.JPG"].kind, FileKind::image);
  EXPECT_EQ(by_name["photo.JPG"].extension, "JPG");
  EXPECT_EQ(by_name["notes."].kind, FileKind::file);
  EXPECT_EQ(by_name["notes."].extension, "");
  EXPECT_EQ(by_name["README"].extension, std::nullopt);
  EXPECT_EQ(by_name["Tools.app"].kind, FileKind::application);
  EXPECT_TRUE(by_name["Tools.app"].is_directory);
  EXPECT_EQ(by_name["README"].path, (dir / "README").string());
  EXPECT_FALSE(all.truncated);

  FileRecord record{"/a/b.png", "b.png", FileKind::image, "png", false, 1500};
  EXPECT_EQ(file_record_json(record).dump(),
            R"({"extension":"png","is_directory":false,"kind":"image","modified_unix_ms":1500,"name":"b.png","path":"/a/b.png"})");
  record.extension.reset();
  record.modified_unix_ms.reset();
  EXPECT_EQ(file_record_json(record)["extension"], nullptr);
  EXPECT_EQ(file_record_json(record)["modified_unix_ms"], nullptr);
}

TEST(DesktopActionPaths, SearchAction) {
  peers::TempDir dir("korvel-search");
  touch(dir / "Q3 REPORT.pdf");
  touch(dir / "report.png");
  fs::create_directory(dir / "sub");
  touch(dir / "sub" / "older report.txt");
  SearchFilesParams p{"  Report ", dir.path().string() + "/", std::nullopt, std::nullopt};
  auto answer = search_files_action(p);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["backend"], "bounded_directory_scan");
  EXPECT_EQ((*answer)["query"], "Report");
  EXPECT_EQ((*answer)["status"], "ok");
  EXPECT_EQ((*answer)["truncated"], false);
  ASSERT_EQ((*answer)["results"].size(), 3u);
  EXPECT_EQ((*answer)["results"][2]["name"], "older report.txt") << "breadth first";
  EXPECT_EQ((*answer)["results"][2]["path"], (dir / "sub" / "older report.txt").string());

  p.file_types = std::vector<std::string>{"IMAGE"};
  EXPECT_EQ((*search_files_action(p))["results"].size(), 1u);
  p.file_types.reset();
  p.limit = 0;
  EXPECT_EQ((*search_files_action(p))["results"].size(), 1u);
  p.limit = 500;
  EXPECT_EQ((*search_files_action(p))["results"].size(), 3u);

  struct Case {
    SearchFilesParams params;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{"  ", std::nullopt, std::vector<std::string>{"video"}, std::nullopt}, "query must not be empty"},
      {{"x", std::nullopt, std::vector<std::string>{"video"}, std::nullopt}, "unsupported file type: video"},
      {{"x", "/no/such", std::nullopt, std::nullopt}, "path does not exist"},
      {{"x", "relative", std::nullopt, std::nullopt}, "path must be absolute"},
      {{"x", std::nullopt, std::nullopt, std::nullopt},
       "this platform has no desktop search index; pass within_path to search a specific directory instead"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_error_of(search_files_action(c.params)), c.error) << c.params.query;
}

TEST(DesktopActionPaths, ScanBoundsAndTruncation) {
  peers::TempDir dir("korvel-scan");
  // The limit reached in the last folder of the queue: not truncated.
  fs::create_directories(dir / "last" / "only");
  touch(dir / "last" / "only" / "hit-1");
  auto last = search_files(dir / "last", "hit", 1, {});
  EXPECT_EQ(names(last), std::vector<std::string>{"hit-1"});
  EXPECT_FALSE(last.truncated);
  // Reached while a folder still waits: truncated.
  fs::create_directories(dir / "two" / "a");
  fs::create_directories(dir / "two" / "b");
  touch(dir / "two" / "a" / "hit-a");
  touch(dir / "two" / "b" / "hit-b");
  auto waiting = search_files(dir / "two", "hit", 1, {});
  EXPECT_EQ(waiting.results.size(), 1u);
  EXPECT_TRUE(waiting.truncated);
  auto both = search_files(dir / "two", "hit", 2, {});
  EXPECT_EQ(both.results.size(), 2u);
  EXPECT_FALSE(both.truncated);
  // The folder bound reached while folders wait: truncated, and what lies beyond is not listed.
  auto bounded = search_files(dir / "two", "hit", 5, {}, 2);
  EXPECT_EQ(bounded.results.size(), 1u);
  EXPECT_TRUE(bounded.truncated);
  auto enough = search_files(dir / "two", "hit", 5, {}, 3);
  EXPECT_EQ(enough.results.size(), 2u);
  EXPECT_FALSE(enough.truncated);
}

TEST(DesktopActionPaths, LinkedFoldersAreEnteredOnce) {
  peers::TempDir dir("korvel-loop");
  fs::create_directories(dir / "a" / "b");
  touch(dir / "a" / "b" / "target.txt");
  fs::create_directory_symlink(dir / "a", dir / "a" / "b" / "back-to-a");
  fs::create_directory_symlink(dir / "a" / "b", dir / "a" / "also-b");
  auto found = search_files(dir.path(), "target", 50, {});
  EXPECT_EQ(names(found), std::vector<std::string>{"target.txt"});
  EXPECT_FALSE(found.truncated);
}

TEST(DesktopActionPaths, RenameAndMovePlans) {
  peers::TempDir dir("korvel-moves");
  touch(dir / "draft.txt");
  fs::create_directory(dir / "out");
  auto rename = plan_rename(RenamePathParams{(dir / "draft.txt").string(), " report.txt ", false});
  ASSERT_TRUE(rename) << rename.error();
  EXPECT_EQ(rename->destination, dir / "report.txt");
  EXPECT_EQ(path_error_of(plan_rename(RenamePathParams{"/", "x", false})), "source path must have a parent directory");
  EXPECT_EQ(path_error_of(plan_rename(RenamePathParams{(dir / "draft.txt").string(), "a/b", false})),
            "new_name must be a basename, not a path");
  auto move = plan_move(MovePathParams{(dir / "draft.txt").string(), (dir / "out").string(), std::nullopt, false});
  ASSERT_TRUE(move) << move.error();
  EXPECT_EQ(move->destination, dir / "out" / "draft.txt");
  EXPECT_EQ(path_error_of(plan_move(MovePathParams{"/", (dir / "out").string(), std::nullopt, false})),
            "source path must have a file name");
  EXPECT_EQ(path_error_of(plan_move(MovePathParams{(dir / "draft.txt").string(), (dir / "draft.txt").string(), std::nullopt,
                                              false})),
            "path must be a directory");
  auto moved = move_path(MovePathParams{(dir / "draft.txt").string(), (dir / "out").string(), std::string("final.txt"), false});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(fs::exists(dir / "out" / "final.txt"));
  EXPECT_EQ((*moved)["operation"], "move");
}

}  // namespace
