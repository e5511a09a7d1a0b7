// The shell's open dialog as the desktop's file chooser in a private desktop session: the test
// answers the real dialog with the keyboard (a typed path and Enter, or Escape), and the chosen
// file comes back granted to the calling window. Skipped where the private desktop cannot start
// or the chooser is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

#include "app_lib/dropped_files/dropped_files.hpp"
#include "app_lib/lib/files_clipboard.hpp"
#include "base/process/process.hpp"
#include "session.hpp"
#include "shell/app.hpp"
#include "shell/files_dialog.hpp"
#include "shell/zenity_dialog.hpp"
#include "tools.hpp"
#include "waits.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RealFileDialog : public testing::Test {
 protected:
  void SetUp() override {
    if (!base::process::find_program("zenity")) GTEST_SKIP() << "zenity is not installed";
    auto started = desktop_session::Session::start();
    if (!started) GTEST_SKIP() << "the private desktop could not start: " << started.error();
    session_ = std::move(*started);
    session_->enter();
    ctx_.config.identifier = "example.test.desktop";
    app_ = std::make_unique<shell::App>(ctx_);
    // Saves go to the session's home, never the user's.
    ASSERT_TRUE(shell::zenity_dialog::install(*app_, {.save_folder = session_->home()}))
        << "the chooser was not installed on a display";
  }

  // Waits for the chooser's window and gives it the keyboard.
  void wait_for_dialog() {
    const bool shown = desktop_waits::eventually(
        [&] { return !desktop_tools::run(*session_, "xdotool search --onlyvisible --class zenity").empty(); }, 30s);
    EXPECT_TRUE(shown) << "the file chooser did not show within 30 s";
    const std::string id = desktop_tools::run(*session_, "xdotool search --onlyvisible --class zenity | head -n1");
    desktop_tools::run(*session_, "xdotool windowactivate --sync " + id);
  }

  // Presses Enter until the answer comes (the first one may only close the field's completion).
  template <class F>
  void press_enter(F& answer) {
    for (int i = 0; i < 3 && answer.wait_for(2s) != std::future_status::ready; ++i)
      desktop_tools::run(*session_, "xdotool key Return");
  }

  // Starts "pick_files" for the window "main" on its own thread, as the command runs on the
  // blocking pool, and waits for the chooser's window to show.
  std::future<std::expected<app_lib::lib::PickedFiles, std::string>> open_dialog() {
    auto picked = std::async(std::launch::async, [this] {
      return app_lib::lib::pick_files(*app_, "main", grants_, std::nullopt, false);
    });
    wait_for_dialog();
    return picked;
  }

  // The command's answer; a dialog left open past the limit fails the test and is closed.
  template <class T>
  T answer(std::future<std::expected<T, std::string>>& f) {
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the dialog gave no answer within 30 s";
      desktop_tools::run(*session_, "xdotool key Escape");
      if (f.wait_for(10s) != std::future_status::ready) {
        std::fprintf(stderr, "the dialog did not close on Escape either\n");
        std::abort();  // the waiting thread cannot be left behind the test
      }
    }
    auto answered = f.get();
    EXPECT_TRUE(answered) << answered.error();
    return answered ? *answered : T{};
  }

  std::unique_ptr<desktop_session::Session> session_;
  shell::Context ctx_;
  std::unique_ptr<shell::App> app_;
  app_lib::dropped_files::DroppedFiles grants_;
};

TEST_F(RealFileDialog, ATypedPathComesBackGrantedAndEscapeCancels) {
  const fs::path file = session_->home() / "chosen-for-korvel.txt";
  std::ofstream(file) << "picked through the desktop's chooser";

  auto picked = open_dialog();
  // The location field takes a whole path.
  desktop_tools::run(*session_, "xdotool key --delay 100 ctrl+l");
  desktop_tools::run(*session_, "xdotool type --delay 30 '" + file.string() + "'");
  press_enter(picked);
  const auto chosen = answer(picked);
  ASSERT_EQ(chosen.paths, std::vector<std::string>{fs::canonical(file).string()});
  EXPECT_EQ(chosen.rejected, 0u);
  auto read = app_lib::dropped_files::read_dropped_grant(grants_, "main", fs::canonical(file));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["name"], "chosen-for-korvel.txt");

  auto cancelled = open_dialog();
  desktop_tools::run(*session_, "xdotool key --delay 100 Escape");
  const auto none = answer(cancelled);
  EXPECT_TRUE(none.paths.empty());
  EXPECT_EQ(none.rejected, 0u);
}

TEST_F(RealFileDialog, SaveWritesTheBodyUnderTheSuggestedName) {
  const std::vector<std::uint8_t> body{'s', 'a', 'v', 'e', 'd', '\n'};
  const app_lib::lib::RequestHeaders headers{{"x-file-name", "export%20%C3%A9t%C3%A9.txt"}, {"x-file-extension", "txt"}};
  auto saved = std::async(std::launch::async, [&] {
    return app_lib::lib::save_file(*app_, "main", body, headers);
  });
  wait_for_dialog();
  // The suggested (decoded) name in the save folder is taken as it stands.
  press_enter(saved);
  EXPECT_TRUE(answer(saved)) << "the save reads as cancelled";
  std::ifstream in(session_->home() / "export \xC3\xA9t\xC3\xA9.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "saved\n");
}

TEST_F(RealFileDialog, SeveralChosenFilesComeBackInOneAnswer) {
  const fs::path folder = session_->home() / "several";
  fs::create_directories(folder);
  for (const char* name : {"one.txt", "two.txt"}) std::ofstream(folder / name) << name;

  shell::DialogRequest request;
  request.default_path = folder;
  auto picked = std::async(std::launch::async, [&] {
    return std::expected<std::vector<fs::path>, std::string>(shell::pick_files(*app_, request, true));
  });
  wait_for_dialog();
  // The dialog opens in the folder; its list takes a moment to fill before all of it is selected.
  desktop_tools::run(*session_, "sleep 1; xdotool key --delay 300 ctrl+a");
  press_enter(picked);
  auto chosen = answer(picked);
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(chosen, (std::vector<fs::path>{folder / "one.txt", folder / "two.txt"}));
}

}  // namespace
