// File grants on the manual clock and temp folders: per window, single use, 120 s, 32 at most,
// folders and links, the handle opened at the hand-over, the clipboard's limits and the picker's
// filters.
#include "app_lib/dropped_files/dropped_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app_lib/saved_recording_attachments.hpp"
#include "base/async/clock.hpp"
#include "base/text/base64.hpp"
#include "peers/temp_dir.hpp"

namespace dropped_files_test {

namespace df = app_lib::dropped_files;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Grants : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& text = "hello") {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string read_error(const std::string& label, const fs::path& p) {
    auto r = df::read_dropped_grant(table_, label, p);
    return r ? std::string("ok") : r.error();
  }
  peers::TempDir dir_{"korvel-grants"};
  base::async::ManualClock clock_;
  df::DroppedFiles table_{&clock_};
};

TEST_F(Grants, OneWindowOneUse) {
  const auto a = file("a.txt");
  EXPECT_EQ(table_.register_grants("main", {a}), std::vector<fs::path>{a});
  EXPECT_EQ(read_error("pin-1", a), df::kDropAgain);  // another window's page
  auto read = df::read_dropped_grant(table_, "main", a);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["name"], "a.txt");
  EXPECT_EQ((*read)["contentType"], "text/plain");
  EXPECT_EQ((*read)["data"], base::text::base64_encode(std::string("hello")));
  EXPECT_EQ(read_error("main", a), df::kDropAgain);  // used up
}

TEST_F(Grants, ExpireAfter120Seconds) {
  const auto a = file("a.bin");
  table_.register_grants("main", {a});
  clock_.advance(120s);
  table_.register_grants("main", {file("b.bin")});
  EXPECT_EQ(table_.size(), 2u);
  clock_.advance(1s);
  EXPECT_EQ(read_error("main", a), df::kDropAgain);
  EXPECT_EQ(read_error("main", dir_ / "b.bin"), "ok");
}

TEST_F(Grants, AtMost32PerWindowAndPerHandOver) {
  std::vector<fs::path> forty;
  for (int i = 0; i < 40; ++i) forty.push_back(file("f" + std::to_string(i)));
  EXPECT_EQ(table_.register_grants("main", forty).size(), 32u);
  EXPECT_EQ(read_error("main", forty[32]), df::kDropAgain);
  df::DroppedFiles one_by_one(&clock_);
  for (int i = 0; i < 33; ++i) {
    one_by_one.register_grants("main", {forty[i]});
    clock_.advance(1ms);
  }
  EXPECT_EQ(one_by_one.size(), 32u);
  EXPECT_FALSE(df::read_dropped_grant(one_by_one, "main", forty[0]));  // the oldest went
  EXPECT_TRUE(df::read_dropped_grant(one_by_one, "main", forty[32]));
  one_by_one.register_grants("other", {forty[1]});
  EXPECT_EQ(one_by_one.size(), 32u);  // another window's grants do not push these out
}

TEST_F(Grants, FoldersLinksRelativePathsAndSpecialFiles) {
  fs::create_directory(dir_ / "folder");
  const auto target = file("target.txt");
  fs::create_symlink(target, dir_ / "link.txt");
  EXPECT_TRUE(table_.register_grants("main", {dir_ / "folder", dir_ / "link.txt", "relative.txt", "/dev/null"}).empty());
  EXPECT_EQ(read_error("main", dir_ / "folder"), df::kFolder);
  EXPECT_EQ(read_error("main", dir_ / "link.txt"), df::kDropAgain);
  EXPECT_EQ(df::open_regular_file(dir_ / "link.txt").error(), df::kNotRegular);
  EXPECT_EQ(df::open_regular_file("/dev/null").error(), df::kNotRegular);
}

TEST_F(Grants, TheFileOpenedAtTheHandOverIsRead) {
  const auto a = file("a.txt", "original");
  table_.register_grants("main", {a});
  fs::remove(a);
  file("a.txt", "replaced");
  auto read = df::read_dropped_grant(table_, "main", a);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["data"], base::text::base64_encode(std::string("original")));
}

TEST_F(Grants, SizeLimit) {
  const auto big = file("big.png", std::string(df::kMaxFileBytes + 1, 'x'));
  const auto exact = file("exact.png", std::string(df::kMaxFileBytes, 'x'));
  table_.register_grants("main", {big, exact});
  EXPECT_EQ(read_error("main", big), df::kTooLarge);
  auto read = df::read_dropped_grant(table_, "main", exact);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["contentType"], "image/png");
}

TEST_F(Grants, SavedRecordingsReadAsDroppedFiles) {
  namespace sra = app_lib::saved_recording_attachments;
  const auto clip = file("clip.MP4", "frames");
  auto read = sra::read_recording_attachment(clip);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->dump(), R"({"name":"clip.MP4","contentType":"video/mp4","data":")" +
                              base::text::base64_encode(std::string("frames")) + R"("})");

  const auto error = [](const fs::path& p) {
    auto r = sra::read_recording_attachment(p);
    return r ? std::string("ok") : r.error();
  };
  fs::create_directory(dir_ / "folder.mp4");
  EXPECT_EQ(error(dir_ / "folder.mp4"), df::kFolder);
  EXPECT_EQ(error(dir_ / "gone.mp4"), df::kDropAgain);
  fs::create_symlink(clip, dir_ / "link.mp4");
  EXPECT_EQ(error(dir_ / "link.mp4"), df::kDropAgain);
  EXPECT_EQ(error(file("big.mp4", std::string(df::kMaxFileBytes + 1, 'x'))), df::kTooLarge);
  EXPECT_EQ(table_.size(), 0u);  // the shared table is not used
}

TEST(ContentType, TheExtensionTableOnly) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"REPORT.PDF", "application/pdf"},
      {"notes.Markdown", "text/markdown"},
      {"server.log", "text/plain"},
      {"page.HTM", "text/html"},
      {"deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"archive.tar.gz", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      // Types other programs know are not this table's.
      {"photo.heic", "application/octet-stream"},
      {"song.mp3", "application/octet-stream"},
      {"style.css", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(df::content_type_by_extension(name), type) << name;
}

TEST_F(Grants, ClipboardLimitsAndOrder) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 9; ++i) paths.push_back(file("c" + std::to_string(i) + ".md", std::to_string(i)));
  auto clipboard = [](std::optional<std::vector<fs::path>> list) { return [list] { return list; }; };
  EXPECT_EQ(df::read_clipboard_files("main", clipboard(paths)).error(), df::kTooManyClipboardFiles);
  EXPECT_EQ(df::read_clipboard_files("main", clipboard(std::nullopt)).error(), df::kClipboardUnavailable);
  EXPECT_EQ(df::read_clipboard_files("main", clipboard(std::vector<fs::path>{})).value(), nlohmann::ordered_json::array());
  paths.pop_back();
  auto eight = df::read_clipboard_files("main", clipboard(paths));
  ASSERT_TRUE(eight) << eight.error();
  ASSERT_EQ(eight->size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ((*eight)[i]["name"], "c" + std::to_string(i) + ".md");
  fs::create_directory(dir_ / "sub");
  paths.back() = dir_ / "sub";
  EXPECT_EQ(df::read_clipboard_files("main", clipboard(paths)).error(), df::kFolder);
  EXPECT_EQ(table_.size(), 0u);  // the shared table is never touched
}

TEST(PickerFilters, Cleaning) {
  EXPECT_EQ(df::clean_extension_filters({" .PNG", "png", "jp g", "...", "Md", "tar.gz"}),
            (std::vector<std::string>{"png", "md"}));
}

TEST(PickedFiles, GrantedAndRefusedCounts) {
  peers::TempDir dir{"korvel-picked"};
  const fs::path a = dir / "a.txt";
  std::ofstream(a) << "x";
  df::DroppedFiles table;
  auto [granted, refused] = df::grant_picked_files(table, "main", {a, dir / "missing.txt", fs::path("/tmp/\xff.txt")});
  EXPECT_EQ(granted, std::vector<std::string>{a.string()});
  EXPECT_EQ(refused, 2u);
}

}  // namespace dropped_files_test
