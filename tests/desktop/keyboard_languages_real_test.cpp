// The languages of the keyboard layouts of a real X11 session: the layouts the server's keyboard
// has, named as the layout registry describes them, and the command that answers their languages.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app_lib/lib/commands/command_test_app.hpp"
#include "platform/desktop/x11.hpp"
#include "platform/keyboard_layouts.hpp"
#include "session.hpp"

namespace keyboard_languages_real_test {

TEST(RealKeyboardLanguages, TheSessionsLayoutsGiveTheirLanguagesOnceInOrder) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  auto& s = **session;
  s.enter();
  const std::string line = "DISPLAY=" + s.display() + " setxkbmap -layout de,ch,us";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
  auto opened = platform::desktop::open_x11(s.display());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)->keyboard_layout_names(), (std::vector<std::string>{"German", "German (Switzerland)", "English (US)"}));
  EXPECT_EQ(platform::keyboard_layouts::installed_layout_locales(**opened), (std::vector<std::string>{"de", "de", "en"}));

  auto previous = platform::desktop::set_system_desktop(*opened);
  auto app = command_test::make_app();
  auto answer = app.invoke("main", "korvel_keyboard_languages", nlohmann::json::object());
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the command answers";
  EXPECT_EQ(command_test::text(answer.get()), R"(["de","en"])");
  platform::desktop::set_system_desktop(previous);
}

}  // namespace keyboard_languages_real_test
