// A page's failure reported through the shell reaches the recovery: a renderer exit of an overlay
// frees what its page held, makes it click-through and reloads it; the program's own window is
// reloaded but never made click-through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "app_lib/lib/activity_register.hpp"
#include "app_lib/windows_webview_recovery.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"
#include "shell/app.hpp"

namespace webview_recovery_page_failure_test {

using namespace app_lib;

class PageFailure : public ::testing::Test {
 protected:
  PageFailure() {
    // The "webview" channel's file goes below the test's own data folder.
    ::setenv("XDG_DATA_HOME", (data_ / "data").c_str(), 1);
    shell::Context ctx;
    ctx.config.product_name = "Test";
    ctx.config.identifier = "example.test.desktop";
    app_ = std::make_unique<shell::App>(ctx);
    app_->register_plugin(windows_webview_recovery::recovery_plugin());
    loop_ = std::thread([app = *app_]() mutable { (void)app.run(); });
  }
  ~PageFailure() override {
    app_->request_exit(0);
    loop_.join();
    ::unsetenv("XDG_DATA_HOME");
  }
  void window(const std::string& label) {
    shell::WindowOptions o;
    o.label = label;
    ASSERT_TRUE(app_->create_window(o));
  }

  peers::TempDir data_{"korvel-recovery"};
  std::unique_ptr<shell::App> app_;
  std::thread loop_;
};

TEST_F(PageFailure, ARendererExitReleasesThePageAndReloadsIt) {
  window("display-5");
  window("main");
  lib::set_voice_active("display-5", true, std::nullopt, std::nullopt);
  lib::set_tts_active("main", true);
  app_->report_page_failure("display-5", {1, 3, -1});
  peers::wait_until([&] { return app_->window("display-5")->reloads == 1; }, "the overlay's reload");
  EXPECT_TRUE(app_->window("display-5")->ignore_cursor_events);
  EXPECT_FALSE(lib::activity_holder(lib::Activity::Voice));
  EXPECT_FALSE(lib::voice_active_flag().load());
  // The other window's activity stays.
  EXPECT_EQ(lib::activity_holder(lib::Activity::Speech), "main");
  // The decision, the release and the reload are the "webview" channel's lines (the last one is
  // written after the reload).
  std::vector<std::string> lines;
  peers::wait_until(
      [&] {
        lines.clear();
        std::ifstream log(data_ / "data" / "example.test.desktop" / "logs" / "Test.log");
        for (std::string line; std::getline(log, line);) lines.push_back(line.substr(line.find("[webview] ") + 10));
        return lines.size() >= 3;
      },
      "the channel's three lines");
  EXPECT_EQ(lines, (std::vector<std::string>{"display-5 process failed kind=Some(1) reason=Some(3) exit=Some(-1); Reload",
                                             "display-5 let go of Voice", "display-5 reloaded"}));

  app_->report_page_failure("main", {1, std::nullopt, std::nullopt});
  peers::wait_until([&] { return app_->window("main")->reloads == 1; }, "the main window's reload");
  EXPECT_FALSE(app_->window("main")->ignore_cursor_events);
  EXPECT_FALSE(lib::activity_holder(lib::Activity::Speech));
  // Its recovery thread has written its last line before the next failures are reported.
  peers::wait_until(
      [&] {
        std::ifstream log(data_ / "data" / "example.test.desktop" / "logs" / "Test.log");
        std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        return all.find("main reloaded") != std::string::npos;
      },
      "the main window's reload line");

  // A failure of unknown kind changes nothing; nor does one of a window that is gone.
  lib::set_tts_active("main", true);
  app_->report_page_failure("main", {7, std::nullopt, std::nullopt});
  app_->report_page_failure("display-9", {1, std::nullopt, std::nullopt});
  std::promise<void> synced;
  ASSERT_TRUE(app_->run_on_main([&] { synced.set_value(); }));
  synced.get_future().wait();
  EXPECT_EQ(lib::activity_holder(lib::Activity::Speech), "main");
  lib::set_tts_active("main", false);
}

}  // namespace webview_recovery_page_failure_test
