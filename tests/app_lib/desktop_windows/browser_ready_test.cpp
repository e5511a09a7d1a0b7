// Browser page readiness: start pages, web addresses and sites, the verdicts of one observation,
// and the wait over a simulated browser window whose document address changes.
#include <gtest/gtest.h>

#include "app_lib/companion_core/desktop_browser_ready_windows.hpp"
#include "platform/desktop/simulated_tree.hpp"
#include "sim_desktop.hpp"

namespace browser_ready_test {

using namespace app_lib::companion_core::desktop_browser_ready_windows;
namespace pd = platform::desktop;
using namespace std::chrono_literals;

TEST(BrowserReady, StartPagesWebAddressesAndSites) {
  for (auto [address, start] : std::vector<std::pair<std::string, bool>>{{"chrome://welcome", true},
                                                                          {"edge://settings/signin", true},
                                                                          {"about:blank", false},
                                                                          {"https://example.com/welcome", false},
                                                                          {"chrome://newtab?x=welcome", false},
                                                                          {"about:privatebrowsing", true},
                                                                          {"nocolon", false}}) {
    EXPECT_EQ(is_start_page(address), start) << address;
  }
  EXPECT_TRUE(is_web_address("HTTPS://x"));
  EXPECT_FALSE(is_web_address("file:///x"));
  struct Case {
    std::string a, b;
    bool same;
  };
  for (const Case& c : {Case{"https://shop.example.co.uk/a", "https://login.example.co.uk/b", true},
                        Case{"https://a.example.com", "https://b.other.com", false},
                        Case{"http://localhost:3000/x", "http://localhost:5173/", true},
                        Case{"http://127.0.0.1:3000/", "http://localhost:3000/", false},
                        Case{"http://127.0.0.1:1/", "http://127.0.0.1:2/", true},
                        Case{"https://Example.COM./x", "https://www.example.com", true},
                        Case{"https://user@a.github.io", "https://b.github.io", false},
                        Case{"about:blank", "https://x.com", false}}) {
    EXPECT_EQ(same_site(c.a, c.b), c.same) << c.a << " " << c.b;
  }
}

BrowserObservation seen(std::string id, std::optional<std::string> address, bool usable = true) {
  BrowserObservation o;
  o.title = "Page";
  o.window_id = std::move(id);
  o.address = address ? ObservedAddress(Address{*address}) : ObservedAddress(UnknownAddress{});
  o.input_idle = true;
  o.usable = usable;
  return o;
}

TEST(BrowserReady, OneObservationsVerdict) {
  PageExpectation e;
  e.requested_address = "https://docs.example.com/guide";
  e.existing_window_ids = {"1:1"};
  e.baseline_window_id = "1:1";
  e.baseline_address = "https://other.org/";

  // A navigated existing window is ready at once; a new window after 300 ms unchanged.
  EXPECT_EQ(judge_page(seen("1:1", "https://www.example.com/x"), 0ms, e), (PageReadiness{Ready{"1:1", "https://www.example.com/x"}}));
  EXPECT_EQ(judge_page(seen("1:2", "https://docs.example.com/guide"), 299ms, e), std::nullopt);
  EXPECT_EQ(judge_page(seen("1:2", "https://docs.example.com/guide"), 300ms, e),
            (PageReadiness{Ready{"1:2", "https://docs.example.com/guide"}}));
  // The front window showing what it showed before is no candidate.
  EXPECT_EQ(judge_page(seen("1:1", "https://other.org/"), 5s, e), std::nullopt);
  // Another site after 1 s.
  EXPECT_EQ(judge_page(seen("1:2", "https://accounts.signin.net/"), 999ms, e), std::nullopt);
  EXPECT_EQ(judge_page(seen("1:2", "https://accounts.signin.net/"), 1s, e),
            (PageReadiness{OffSite{"1:2", "https://accounts.signin.net/"}}));
  // Start pages and windows that are no page.
  EXPECT_EQ(judge_page(seen("1:2", "chrome://welcome"), 300ms, e), (PageReadiness{NotAPage{"Page", "1:2", "chrome://welcome"}}));
  EXPECT_EQ(judge_page(seen("1:2", std::nullopt, false), 300ms, e), (PageReadiness{NotAPage{"Page", "1:2", std::nullopt}}));
  // Without an address: waiting for a requested one; a browser opened as an app is ready only as Firefox.
  EXPECT_EQ(judge_page(seen("1:2", std::nullopt), 5s, e), std::nullopt);
  PageExpectation app;
  EXPECT_EQ(judge_page(seen("1:2", std::nullopt), 5s, app), std::nullopt);
  app.not_firefox = false;
  EXPECT_EQ(judge_page(seen("1:2", std::nullopt), 300ms, app), (PageReadiness{Ready{"1:2", std::nullopt}}));
  EXPECT_EQ(judge_page(seen("1:2", "https://a.b/"), 300ms, PageExpectation{}), (PageReadiness{Ready{"1:2", "https://a.b/"}}));
  BrowserObservation none;
  EXPECT_EQ(judge_page(none, 5s, app), std::nullopt);
}

TEST(BrowserReady, TheWaitFollowsTheWindowUntilItSettles) {
  desktop_test::SimDesktop s;
  auto tree = std::make_shared<pd::SimulatedTree>();
  s.d.set_accessibility(tree);
  s.d.set_process(50, {std::string("/usr/lib/chromium/chromium"), std::string("Chromium")});
  pd::ElementProperties doc;
  doc.control_type = 50030;
  doc.is_password = false;
  doc.value = "chrome://newtab/";
  pd::ElementProperties root_p;
  root_p.control_type = 50032;
  std::uint64_t document = 0;

  PageExpectation e;
  e.requested_address = "https://example.com/";
  e.timeout = 8s;
  e.no_windows_before = true;
  s.d.at(450ms, [&](pd::Simulated& d) {
    auto w = d.add_window([] {
      pd::WindowFacts f;
      f.pid = 50;
      f.visible = true;
      f.cloaked = false;
      f.class_name = "Chromium";
      f.title = "New Tab";
      f.frame = pd::Rect{0, 0, 800, 600};
      return f;
    }());
    d.set_foreground(w);
    auto root = tree->add(root_p);
    tree->set_window_root(w, root);
    document = tree->add(doc, root);
  });
  s.d.at(1000ms, [&](pd::Simulated&) { tree->update(document, [](pd::ElementProperties& p) { p.value = "https://example.com/"; }); });
  const auto start = s.d.now();
  auto verdict = wait_until_ready(s.d, open_probe(s.d, "Chromium"), start, e);
  ASSERT_TRUE(std::holds_alternative<Ready>(verdict));
  EXPECT_EQ(std::get<Ready>(verdict).address, "https://example.com/");
  // Seen at 1050 ms, ready once unchanged for 300 ms: the observation at 1350 ms.
  EXPECT_EQ(s.d.elapsed(), 1350ms);

  // Nothing suitable: NotReady at the timeout with the last observation.
  desktop_test::SimDesktop empty;
  auto late = wait_until_ready(empty.d, open_probe(empty.d, "Chromium"), empty.d.now(), PageExpectation{});
  EXPECT_EQ(late, (PageReadiness{NotReady{}}));
  EXPECT_EQ(empty.d.elapsed(), 4050ms);
}

}  // namespace browser_ready_test
