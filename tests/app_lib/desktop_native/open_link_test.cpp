// open_url's opening: app links go to the desktop's handler by argument vector and name it, web
// pages go to a browser, and every refusal comes before anything is opened.
#include <gtest/gtest.h>

#include "app_lib/desktop_native/open_link.hpp"
#include "platform/desktop/simulated.hpp"

namespace {

namespace dn = app_lib::desktop_native;
using Argv = std::vector<std::string>;

class OpenLink : public ::testing::Test {
 protected:
  OpenLink() : rt({.workers = 1, .blocking = 2}) {
    services.desktop = std::make_shared<platform::desktop::Simulated>();
    services.launcher = [this](const Argv& argv) -> std::expected<std::optional<int>, std::string> {
      started.push_back(argv);
      return std::optional<int>(exit_code);
    };
    services.browser_opener = [this](const std::string& url, const std::optional<std::string>&)
        -> std::expected<void, std::string> {
      browsed.push_back(url);
      return {};
    };
    services.scheme_handler = [](std::string_view scheme) -> std::optional<std::string> {
      if (scheme == "spotify") return "Spotify";
      return std::nullopt;
    };
    services.runtime = &rt;
  }
  std::expected<dn::OpenLinkResult, std::string> open(dn::OpenLinkRequest request) {
    return rt.block_on(dn::open_link(std::move(request), services));
  }

  base::async::Runtime rt;
  dn::LinkServices services;
  std::vector<Argv> started;
  std::vector<std::string> browsed;
  int exit_code = 0;
};

TEST_F(OpenLink, AnAppLinkGoesToItsSchemesHandlerWithTheSchemeLowerCased) {
  auto opened = open({.url = "Spotify:track:1Ab"});
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(std::holds_alternative<dn::AppLinkOpened>(*opened));
  EXPECT_EQ(std::get<dn::AppLinkOpened>(*opened).handler_app, "Spotify");
  EXPECT_EQ(started, (std::vector<Argv>{{"xdg-open", "spotify:track:1Ab"}}));

  auto unnamed = open({.url = "slack://open"});
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(std::get<dn::AppLinkOpened>(*unnamed).handler_app, std::nullopt);

  exit_code = 4;
  EXPECT_EQ(open({.url = "zoommtg://join"}).error(), "the shell could not open the path (code 4)");
  EXPECT_TRUE(browsed.empty());
}

TEST_F(OpenLink, RefusalsComeBeforeAnythingOpens) {
  struct Case {
    dn::OpenLinkRequest request;
    const char* error;
  } cases[] = {
      {{.url = "spotify:track:1", .browser = "chromium"},
       "app_link_refused: an app link opens in its own app, so browser and page steps do not apply; send open:{url} "
       "alone."},
      {{.url = "spotify:track:1", .page_steps = true},
       "app_link_refused: an app link opens in its own app, so browser and page steps do not apply; send open:{url} "
       "alone."},
      {{.url = "file:///etc/passwd"},
       "app_link_refused: file: links can't be opened here; open the app by name, then use its keys or controls."},
      {{.url = "slack://open?team=a b"},
       "app_link_refused: this slack: link has quotes, spaces or control characters; send it percent-encoded."},
      {{.url = "http://192.168.1.4/admin"}, "Only https:// or local http:// URLs are allowed"},
      {{.url = "HTTPS://example.com"}, "Only https:// or local http:// URLs are allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(open(c.request).error(), c.error) << c.request.url;
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(browsed.empty());
}

TEST_F(OpenLink, AWebPageGoesToABrowser) {
  auto opened = open({.url = "https://example.com/a b", .page_steps = true});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(std::holds_alternative<dn::WebOpened>(*opened));
  ASSERT_EQ(browsed.size(), 1u);
  EXPECT_NE(browsed[0].find("https://example.com/a b"), std::string::npos);
  EXPECT_TRUE(started.empty());
}

}  // namespace
