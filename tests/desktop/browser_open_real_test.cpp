// Debian's Chromium as this desktop knows it: found among the installed browsers by its desktop
// entry, and a link opened in it in a private desktop session, its new window recognised.
// Skipped where Chromium is not installed or the private desktop cannot start.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app_lib/web_browser_windows/installed.hpp"
#include "app_lib/windows_browser/open_url.hpp"
#include "app_lib/windows_desktop_windows.hpp"
#include "base/async/runtime.hpp"
#include "base/net/http_server.hpp"
#include "platform/desktop/x11.hpp"
#include "session.hpp"
#include "shell/opener.hpp"
#include "peers/wait.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace wb = app_lib::windows_browser;

TEST(RealDesktopBrowser, ChromiumIsFoundAsAnInstalledBrowserAndOpensALink) {
  if (!fs::exists("/usr/share/applications/chromium.desktop")) GTEST_SKIP() << "Chromium is not installed";
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  (*session)->enter();
  auto opened_desktop = platform::desktop::open_x11((*session)->display());
  ASSERT_TRUE(opened_desktop) << opened_desktop.error();
  auto& desktop = **opened_desktop;

  auto found = app_lib::web_browser_windows::find_installed_browser("chromium");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->name, "Chromium");
  EXPECT_EQ(found->exe, "/usr/bin/chromium");

  base::async::Runtime runtime(base::async::Runtime::Options{1, 1, 0});
  base::net::HttpRouter router;
  router.add({.path = "/hello", .handlers = {{"GET", [](base::net::HttpRequest&) -> boost::asio::awaitable<base::net::HttpResponse> {
                auto r = base::net::HttpResponse::text(200, "<html><head><title>Opened for Korvel</title></head><body>hi</body></html>");
                for (auto& [name, value] : r.headers)
                  if (name == "content-type") value = "text/html; charset=utf-8";
                co_return r;
              }}}});
  auto server = base::net::HttpServer::bind(runtime.executor(), "127.0.0.1", 0, std::move(router));
  ASSERT_TRUE(server) << server.error().text;
  (*server)->start();
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/hello";

  // The shell's opener starts the program with the link; the private profile (and, for root,
  // the sandbox switch Chromium insists on) are this test's own. Its passwords stay in the
  // profile: a keyring that the session bus starts would hold the page behind a dialog asking
  // for the new keyring's password.
  const fs::path profile = (*session)->home() / "chromium-profile";
  shell::UrlOpener opener = [&](const std::string& link, const std::optional<std::string>& with) {
    std::vector<std::string> argv = {*with, "--user-data-dir=" + profile.string(), "--no-first-run", "--disable-gpu",
                                     "--password-store=basic"};
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back(link);
    auto pid = (*session)->launch(argv);
    if (!pid) return std::expected<void, std::string>(std::unexpected(pid.error()));
    return std::expected<void, std::string>();
  };
  auto opened = wb::open_in_browser(url, found->exe, desktop, opener);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->name, "Chromium");
  EXPECT_EQ(opened->opened_as, wb::OpenedAs::window);
  // The window it recognised shows the page.
  std::string seen;
  const bool shown = peers::poll_until([&] {
    auto windows = app_lib::windows_desktop_windows::list_windows(desktop);
    seen.clear();
    for (const auto& w : windows.value_or(std::vector<app_lib::windows_desktop_windows::ListedWindow>{})) {
      seen += "[" + std::to_string(w.hwnd) + (w.hwnd == opened->window ? " (recognised)" : "") + ": " + w.title + "] ";
      if (w.hwnd == opened->window && w.title.starts_with("Opened for Korvel")) return true;
    }
    return false;
  }, peers::kWaitTimeout);
  EXPECT_TRUE(shown) << "the recognised window did not show the page; windows: " << seen;
  (*server)->stop();
}

}  // namespace
