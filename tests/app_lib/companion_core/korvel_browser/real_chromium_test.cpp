// Debian's Chromium, headless, loads the test extension (tests/fixtures/browser_extension), which
// connects by native messaging to the host the program's own registration names; the hub on the
// other side of the pipe sees the extension's hello and gets its tab list. Skipped where Chromium
// is not installed (scripts/setup installs it).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app_lib/companion_core/korvel_browser/registration.hpp"
#include "base/async/runtime.hpp"
#include "base/net/http_server.hpp"
#include "peers/build_paths.hpp"
#include "peers/child_process.hpp"
#include "peers/temp_dir.hpp"

namespace korvel_browser_real_chromium_test {

namespace kb = app_lib::companion_core::korvel_browser;
namespace fs = std::filesystem;
using nlohmann::json;
using peers::ChildProcess;

// The identifier Chromium gives the test extension (from the key in its manifest).
constexpr const char* kTestExtensionId = "gpijpahfpglagkogamngmloohjecdnnj";

// A private home, runtime folder and profile for one Chromium, with the host's manifest
// registered for the test extension; removed with the object.
// The page as an HTML response (its text is copied into the coroutine, never borrowed).
boost::asio::awaitable<base::net::HttpResponse> html_response(std::string html) {
  auto r = base::net::HttpResponse::text(200, std::move(html));
  for (auto& [name, value] : r.headers)
    if (name == "content-type") value = "text/html; charset=utf-8";
  co_return r;
}

// A route that answers GET `path` with the HTML page `html`.
base::net::HttpRoute html_page(std::string path, std::string html) {
  return {.path = std::move(path),
          .handlers = {{"GET", [html = std::move(html)](base::net::HttpRequest&) { return html_response(html); }}}};
}

// A folder of its own for each browser: helpers of an ended Chromium may still be writing into
// the profile of an earlier one.
struct ChromiumSetting {
  peers::TempDir folder;
  fs::path dir = folder.path();
  std::vector<std::pair<std::string, std::string>> env;

  explicit ChromiumSetting(const std::string& name) : folder(name) {
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    fs::create_directories(dir / "home");
    env = {{"XDG_RUNTIME_DIR", (dir / "run").string()}, {"HOME", (dir / "home").string()}};
  }
  bool register_host() const {
    kb::registration::RegistrationOptions options;
    options.executable = KORVEL_BROWSER_PEER;
    options.config_home = dir / "home" / ".config";
    options.home = dir / "home";
    options.user_data_folders = {dir / "profile"};
    options.extension_ids = {kTestExtensionId};
    return kb::registration::register_native_host(dir / "korvel-browser", options).has_value();
  }
  ChildProcess chromium(const std::string& start_url = "about:blank") const {
    return ChildProcess({.argv = {"/usr/lib/chromium/chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                                  "--no-first-run", "--password-store=basic", "--user-data-dir=" + (dir / "profile").string(),
                                  "--load-extension=" + std::string(KORVEL_FIXTURES_DIR) + "/browser_extension",
                                  start_url},
                         .env = env});
  }
};

TEST(RealChromium, TheExtensionSaysHelloAndListsItsTabsThroughTheHost) {
  if (!fs::exists("/usr/lib/chromium/chromium")) GTEST_SKIP() << "Chromium is not installed";
  const ChromiumSetting setting("korvel-chromium");
  ASSERT_TRUE(setting.register_host());
  // The application's side trusts the installed Chromium by its package's signer.
  ChildProcess application({.argv = {KORVEL_BROWSER_PEER, "--system-signers", "--timeout-ms", "60000"}, .env = setting.env});
  ASSERT_EQ(json::parse(application.read_stdout_line())["event"], "listening");
  ChildProcess chromium = setting.chromium();

  json hello = json::parse(application.read_stdout_line(std::chrono::seconds(60)));
  ASSERT_EQ(hello["event"], "hello") << hello;
  EXPECT_EQ(hello["browser"], "Chromium");
  EXPECT_EQ(hello["exe_path"], "/usr/lib/chromium/chromium");
  EXPECT_EQ(hello["protocol"], 11);
  EXPECT_EQ(hello["hello"]["profile_id"], "link-test");
  json reply = json::parse(application.read_stdout_line(std::chrono::seconds(60)));
  ASSERT_EQ(reply["event"], "reply") << reply;
  ASSERT_TRUE(reply["result"]["tabs"].is_array());
  bool blank = false;
  for (const auto& tab : reply["result"]["tabs"]) blank = blank || tab["url"] == "about:blank";
  EXPECT_TRUE(blank) << reply;
  EXPECT_EQ(application.wait(), 0);

  chromium.kill(SIGTERM);
  chromium.wait(std::chrono::seconds(30));
}

// An agent's browser tasks through the lane: the program's own lane and operations (in the test
// program's application side) open a local page in Chromium (new tab, navigate, settle, snapshot),
// read its main text, take its picture and place its window on the left half of its screen, each
// answer labelled with the browser and the page's tab given the agent's id.
TEST(RealChromium, TheLaneOpensReadsPicturesAndPlacesAPage) {
  if (!fs::exists("/usr/lib/chromium/chromium")) GTEST_SKIP() << "Chromium is not installed";
  const ChromiumSetting setting("korvel-chromium-lane");
  ASSERT_TRUE(setting.register_host());

  base::async::Runtime runtime(base::async::Runtime::Options{1, 1, 0});
  base::net::HttpRouter router;
  router.add(html_page("/page", "<html><head><title>Lane page</title></head><body><p>Hello from the lane page</p></body></html>"));
  auto server = base::net::HttpServer::bind(runtime.executor(), "127.0.0.1", 0, std::move(router));
  ASSERT_TRUE(server) << server.error().text;
  (*server)->start();
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/page";

  const json ops = json::array({{{"op", "open"}, {"params", {{"url", url}}}},
                                {{"op", "read"}},
                                {{"op", "screenshot"}},
                                {{"op", "window"}, {"params", {{"half", "left"}}}}});
  ChildProcess application(
      {.argv = {KORVEL_BROWSER_PEER, "--system-signers", "--timeout-ms", "60000", "--lane", ops.dump()}, .env = setting.env});
  ASSERT_EQ(json::parse(application.read_stdout_line())["event"], "listening");
  ChildProcess chromium = setting.chromium();
  ASSERT_EQ(json::parse(application.read_stdout_line(std::chrono::seconds(60)))["event"], "hello");

  json opened = json::parse(application.read_stdout_line(std::chrono::seconds(60)));
  ASSERT_TRUE(opened.contains("result")) << opened;
  EXPECT_EQ(opened["result"]["title"], "Lane page");
  EXPECT_FALSE(opened["result"].contains("still_loading")) << opened;
  EXPECT_FALSE(opened["result"]["elements"].empty()) << opened;
  EXPECT_EQ(opened["result"]["browser"], "Chromium");
  const std::string window_id = opened["result"]["window_id"];
  EXPECT_TRUE(window_id.starts_with("browser:"));
  json read = json::parse(application.read_stdout_line(std::chrono::seconds(60)));
  ASSERT_TRUE(read.contains("result")) << read;
  EXPECT_NE(read["result"]["text"].get<std::string>().find("Hello from the lane page"), std::string::npos);
  EXPECT_EQ(read["result"]["part"], "the page's main content, without its menus; look scope:'all' reads all of it");
  EXPECT_EQ(read["result"]["window_id"], window_id);  // the same tab, the same id
  json picture = json::parse(application.read_stdout_line(std::chrono::seconds(60)));
  ASSERT_TRUE(picture.contains("result")) << picture.dump().substr(0, 300);
  EXPECT_TRUE(picture["result"]["image"].get<std::string>().starts_with("data:image/png;base64,"));
  json placed = json::parse(application.read_stdout_line(std::chrono::seconds(60)));
  ASSERT_TRUE(placed.contains("result")) << placed;
  EXPECT_EQ(placed["result"]["window"], "normal");
  EXPECT_EQ(placed["result"]["half"], "left") << placed;
  EXPECT_EQ(application.wait(), 0);

  chromium.kill(SIGTERM);
  chromium.wait(std::chrono::seconds(30));
  (*server)->stop();
}

// An agent's act on a local form: it looks at the page, fills the name and clicks the button in
// one act, and the answer shows the steps done and what the click changed on the page; steps
// numbered for elements the page does not have are not run.
TEST(RealChromium, AnActFillsAFormAndSeesTheChange) {
  if (!fs::exists("/usr/lib/chromium/chromium")) GTEST_SKIP() << "Chromium is not installed";
  const ChromiumSetting setting("korvel-chromium-act");
  ASSERT_TRUE(setting.register_host());

  base::async::Runtime runtime(base::async::Runtime::Options{1, 1, 0});
  base::net::HttpRouter router;
  router.add(html_page("/form", "<html><head><title>Sign up</title></head><body><h1>Sign up</h1><input aria-label=\"Name\">"
                                    "<button onclick=\"document.getElementById('out').textContent='Thanks, '+"
                                    "document.querySelector('input').value\">Send</button><p id=\"out\"></p></body></html>"));
  auto server = base::net::HttpServer::bind(runtime.executor(), "127.0.0.1", 0, std::move(router));
  ASSERT_TRUE(server) << server.error().text;
  (*server)->start();
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/form";

  // Rows in page order: the heading 1, the field 2, the button 3.
  const json ops = json::array({{{"op", "snapshot"}},
                                {{"op", "act"}, {"params", {{"steps", {{{"fill", 2}, {"value", "Ann"}}, {{"click", 3}}}}}}},
                                {{"op", "act"}, {"params", {{"steps", {{{"click", 9}}}}}}}});
  ChildProcess application(
      {.argv = {KORVEL_BROWSER_PEER, "--system-signers", "--timeout-ms", "60000", "--lane", ops.dump()}, .env = setting.env});
  ASSERT_EQ(json::parse(application.read_stdout_line())["event"], "listening");
  ChildProcess chromium = setting.chromium(url);
  ASSERT_EQ(json::parse(application.read_stdout_line(std::chrono::seconds(60)))["event"], "hello");

  json look = json::parse(application.read_stdout_line(std::chrono::seconds(60)));
  ASSERT_TRUE(look.contains("result")) << look;
  EXPECT_EQ(look["result"]["title"], "Sign up");
  EXPECT_EQ(look["result"]["elements"][1], (json{{"id", 2}, {"role", "textbox"}, {"title", "Name"}, {"value", ""}}));
  json acted = json::parse(application.read_stdout_line(std::chrono::seconds(60)));
  ASSERT_TRUE(acted.contains("result")) << acted;
  const json& result = acted["result"];
  EXPECT_EQ(result["completed"], 2) << result;
  EXPECT_EQ(result["of"], 2);
  EXPECT_FALSE(result.contains("status")) << result;
  ASSERT_TRUE(result["changes"].is_object()) << result;
  EXPECT_EQ(result["changes"]["added"][0]["title"], "Thanks, Ann") << result;
  EXPECT_EQ(result["window_id"], look["result"]["window_id"]);
  EXPECT_EQ(result["browser"], "Chromium");
  json refused = json::parse(application.read_stdout_line(std::chrono::seconds(60)));
  ASSERT_TRUE(refused.contains("result")) << refused;
  EXPECT_EQ(refused["result"]["status"], "page_changed") << refused;
  EXPECT_EQ(refused["result"]["completed"], 0);
  EXPECT_EQ(application.wait(), 0);

  chromium.kill(SIGTERM);
  chromium.wait(std::chrono::seconds(30));
  (*server)->stop();
}

}  // namespace korvel_browser_real_chromium_test
