// The open dialog of "pick_files" through the dispatcher: the filter, the grants the chosen
// files become, and what a window may read afterwards.
#include <fstream>

#include <gtest/gtest.h>

#include "app_lib/dropped_files/dropped_files.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "peers/temp_dir.hpp"
#include "shell/files_dialog.hpp"

namespace {

namespace fs = std::filesystem;
namespace df = app_lib::dropped_files;
using command_test::text;
using nlohmann::json;

class FilePicker : public testing::Test {
 protected:
  void SetUp() override {
    app_.manage<df::DroppedFiles>(grants_);
    app_.manage(std::make_shared<shell::FilesDialog>(
        shell::FilesDialog{[this](const shell::DialogRequest& r, bool multiple) {
          requests_.push_back(r);
          multiple_.push_back(multiple);
          return chosen_;
        }}));
  }
  std::string answer(std::string command, json args, std::string_view window = "main") {
    auto f = app_.invoke(window, std::move(command), std::move(args));
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "no answer within 10 s";
    return text(f.get());
  }
  fs::path file(const std::string& name) {
    std::ofstream(dir_ / name) << name;
    return dir_ / name;
  }

  peers::TempDir dir_{"korvel-picker"};
  std::shared_ptr<df::DroppedFiles> grants_ = std::make_shared<df::DroppedFiles>();
  std::vector<shell::DialogRequest> requests_;
  std::vector<bool> multiple_;
  std::vector<fs::path> chosen_;
  shell::App app_ = command_test::make_app();
};

TEST_F(FilePicker, TheFilterIsCleanedAndAFilterWithNothingLeftOpensNoDialog) {
  EXPECT_EQ(answer("pick_files", {{"filter", {{"name", "Images"}, {"extensions", {".PNG", " jpg ", "..webp", "tar.gz", "png"}}}},
                                  {"multiple", true}}),
            R"({"paths":[],"rejected":0})");
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_TRUE(multiple_[0]);
  EXPECT_EQ(requests_[0].parent_window, std::optional<std::string>("main"));
  ASSERT_EQ(requests_[0].filters.size(), 1u);
  EXPECT_EQ(requests_[0].filters[0].name, "Images");
  EXPECT_EQ(requests_[0].filters[0].extensions, (std::vector<std::string>{"png", "jpg", "webp"}));

  for (const json& filter : {json{{"name", "Any"}, {"extensions", {"*"}}}, json::array({"Any", json::array({""})})}) {
    EXPECT_EQ(answer("pick_files", {{"filter", filter}, {"multiple", false}}),
              "error: The file filter has no valid extensions");
  }
  EXPECT_EQ(requests_.size(), 1u);
  // Without a filter the dialog has no type list.
  EXPECT_EQ(answer("pick_files", {{"filter", nullptr}, {"multiple", false}}), R"({"paths":[],"rejected":0})");
  EXPECT_TRUE(requests_.back().filters.empty());
  EXPECT_FALSE(multiple_.back());
}

TEST_F(FilePicker, ChosenFilesBecomeSingleUseGrantsOfTheCallingWindowOnly) {
  const fs::path a = file("a.txt");
  fs::create_directory(dir_ / "folder");
  fs::create_symlink(a, dir_ / "link.txt");
  chosen_ = {a, dir_ / "folder", dir_ / "link.txt", dir_ / "missing.txt"};
  EXPECT_EQ(answer("pick_files", {{"multiple", true}}),
            json({{"paths", {a.string()}}, {"rejected", 3}}).dump());

  // Another window cannot read it; the folder is refused in words; the granted file reads once.
  EXPECT_EQ(answer("read_dropped_file", {{"path", a.string()}}, "setup"), "error: " + std::string(df::kDropAgain));
  EXPECT_EQ(answer("read_dropped_file", {{"path", (dir_ / "folder").string()}}), "error: " + std::string(df::kFolder));
  EXPECT_EQ(json::parse(answer("read_dropped_file", {{"path", a.string()}}))["data"], "YS50eHQ=");
  EXPECT_EQ(answer("read_dropped_file", {{"path", a.string()}}), "error: " + std::string(df::kDropAgain));
  EXPECT_EQ(answer("read_dropped_file", {{"path", (dir_ / "link.txt").string()}}), "error: " + std::string(df::kDropAgain));
}

TEST_F(FilePicker, OnlyTheFirst32ChosenFilesAreConsidered) {
  for (int i = 0; i < 40; ++i) chosen_.push_back(file("f" + std::to_string(i) + ".txt"));
  chosen_[3] = dir_ / "gone.txt";  // refused among the first 32
  const json picked = json::parse(answer("pick_files", {{"multiple", true}}));
  ASSERT_EQ(picked["paths"].size(), 31u);
  EXPECT_EQ(picked["paths"][0], chosen_[0].string());
  EXPECT_EQ(picked["paths"][30], chosen_[31].string());
  EXPECT_EQ(picked["rejected"], 9);
  EXPECT_EQ(answer("read_dropped_file", {{"path", chosen_[35].string()}}), "error: " + std::string(df::kDropAgain));

  // A single-file dialog that answers several files keeps the first.
  chosen_ = {file("one.txt"), file("two.txt")};
  EXPECT_EQ(answer("pick_files", {{"multiple", false}}),
            json({{"paths", {chosen_[0].string()}}, {"rejected", 0}}).dump());
}

}  // namespace
