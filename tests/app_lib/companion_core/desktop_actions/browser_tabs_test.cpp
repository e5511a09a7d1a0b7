// Browser tab identities on a manual clock, and the browser connection check and report.
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/action_classes.hpp"
#include "app_lib/companion_core/desktop_actions/browser_tabs.hpp"
#include "base/async/clock.hpp"
#include "base/json/text.hpp"
#include "base/text/uuid.hpp"

namespace {

using namespace app_lib::companion_core::desktop_actions;
using Json = nlohmann::json;
using std::chrono::milliseconds;

BrowserTabListing listing(std::string key, std::size_t tabs) {
  BrowserTabListing out{std::move(key), {ListedBrowserWindow{77, {}}}};
  for (std::size_t i = 0; i < tabs; ++i) out.windows[0].tabs.push_back(ListedTab{"tab " + std::to_string(i), i});
  return out;
}

Json listing_json(std::size_t tabs) {
  Json window{{"tabs", Json::array()}};
  for (std::size_t i = 0; i < tabs; ++i) window["tabs"].push_back(Json{{"title", i}});
  return Json::array({window});
}

std::string tab_id(const Json& json, std::size_t i) { return json[0]["tabs"][i].value("tab_id", ""); }

TEST(BrowserTabRegistry, MintsResolvesAndExpires) {
  base::async::ManualClock clock;
  TabRegistry registry(clock);
  const ExecutionOwner owner{"exec-1", std::nullopt};
  Json json = listing_json(2);
  registry.list_browser_tabs(listing("chrome", 2), owner, json);
  const std::string first = tab_id(json, 0);
  ASSERT_EQ(first.size(), 36u);
  EXPECT_EQ(base::text::parse_uuid(first)->canonical(), first);
  EXPECT_NE(first, tab_id(json, 1));
  auto resolved = registry.resolve_browser_tab_identity(first, owner);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(*resolved, (ResolvedTab{77, ListedTab{"tab 0", 0}, "chrome"}));
  EXPECT_TRUE(registry.resolve_browser_tab_identity(first, owner)) << "resolving does not consume";
  EXPECT_EQ(registry.resolve_browser_tab_identity(first, ExecutionOwner{"exec-1", std::string("cli")}).error(),
            "browser tab identity belongs to another execution");
  EXPECT_EQ(registry.resolve_browser_tab_identity("nope", owner).error(), "unknown browser tab identity; list tabs again");
  clock.advance(milliseconds(29900));
  EXPECT_TRUE(registry.resolve_browser_tab_identity(first, owner));
  clock.advance(milliseconds(100));
  EXPECT_EQ(registry.resolve_browser_tab_identity(first, owner).error(), "browser tab identity expired; list tabs again");
}

TEST(BrowserTabRegistry, ANewListingReplacesOnlyTheSameOwnersBrowser) {
  base::async::ManualClock clock;
  TabRegistry registry(clock);
  const ExecutionOwner mine{"a", std::nullopt}, theirs{"b", std::nullopt};
  Json first = listing_json(1), other = listing_json(1), edge = listing_json(1), again = listing_json(1);
  registry.list_browser_tabs(listing("chrome", 1), mine, first);
  registry.list_browser_tabs(listing("chrome", 1), theirs, other);
  registry.list_browser_tabs(listing("edge", 1), mine, edge);
  registry.list_browser_tabs(listing("chrome", 1), mine, again);
  EXPECT_EQ(registry.resolve_browser_tab_identity(tab_id(first, 0), mine).error(),
            "unknown browser tab identity; list tabs again");
  EXPECT_TRUE(registry.resolve_browser_tab_identity(tab_id(other, 0), theirs));
  EXPECT_TRUE(registry.resolve_browser_tab_identity(tab_id(edge, 0), mine));
  EXPECT_TRUE(registry.resolve_browser_tab_identity(tab_id(again, 0), mine));
  clock.advance(std::chrono::seconds(30));
  Json later = listing_json(1);
  registry.list_browser_tabs(listing("brave", 1), theirs, later);
  EXPECT_EQ(registry.size(), 1u) << "a listing purges what is 30 s old";
}

TEST(BrowserTabRegistry, CapacityLeavesTheRestWithoutIdentity) {
  base::async::ManualClock clock;
  TabRegistry registry(clock);
  Json json = listing_json(2100);
  registry.list_browser_tabs(listing("chrome", 2100), ExecutionOwner{"a", std::nullopt}, json);
  EXPECT_EQ(registry.size(), TabRegistry::kMaxEntries);
  EXPECT_FALSE(tab_id(json, 2047).empty());
  EXPECT_TRUE(tab_id(json, 2048).empty());
}

TEST(BrowserTabRegistry, ConcurrentListingsAndLookups) {
  TabRegistry registry;  // real clock; nothing waits on it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&registry, t] {
      const ExecutionOwner owner{"exec-" + std::to_string(t), std::nullopt};
      for (int round = 0; round < 50; ++round) {
        Json json = listing_json(3);
        registry.list_browser_tabs(listing("chrome", 3), owner, json);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(registry.resolve_browser_tab_identity(tab_id(json, i), owner));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(registry.size(), 12u);
}

TEST(BrowserConnection, ChecksAndReport) {
  auto check = [](const char* text) {
    auto out = check_browser_connection_params(base::json::parse(text).value());
    return out ? *out : out.error();
  };
  EXPECT_EQ(check(R"({"window_id":"browser:67e55044-10b1-426f-9247-bb680e5fe0c8"})"),
            "browser:67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(check(R"({"window_id":"browser:67E5504410B1426F9247BB680E5FE0C8"})"),
            "browser:67E5504410B1426F9247BB680E5FE0C8");
  EXPECT_EQ(check(R"({"window_id":"browser:67e55044-10b1-426f-9247-bb680e5fe0c8","x":1})"),
            "browser connection requires only window_id");
  EXPECT_EQ(check(R"({"window_id":7})"), "browser connection requires only window_id");
  EXPECT_EQ(check("null"), "browser connection requires only window_id");
  EXPECT_EQ(check(R"({"window_id":"1234:5"})"), "browser connection requires an owned browser: window_id");
  EXPECT_EQ(check(R"({"window_id":"Browser:67e55044-10b1-426f-9247-bb680e5fe0c8"})"),
            "browser connection requires an owned browser: window_id");
  EXPECT_EQ(check(R"({"window_id":"browser:tab-1"})"), "invalid browser tab identity");

  Json report = unsupported_browser_connection("browser:x");
  EXPECT_EQ(report["status"], "unsupported");
  EXPECT_EQ(report["app"], nullptr);
  EXPECT_EQ(report["capabilities"]["read"], false);
  EXPECT_EQ(report["capabilities"]["act"], false);
  action_outcome_fields("get_browser_connection", report);
  EXPECT_EQ(base::json::dump(report),
            R"({"app":null,"capabilities":{"act":false,"note":"Bridge availability only; each observation and action )"
            R"(validates its own target and outcome.","read":false,"scope":"owned_tab_document","verification":)"
            R"("read_only_probe"},"clipboard_used":false,"focus_changed":false,"input_dispatched":false,"lane":)"
            R"("browser_dom","moves_system_cursor":false,"no_input_dispatched":true,"reason":"platform_unsupported",)"
            R"("remedy":"The owned-tab JavaScript bridge is available only on macOS. Use a fresh native UI )"
            R"(observation on supported platforms.","status":"unsupported","verification_level":"direct",)"
            R"("window_id":"browser:x"})");
  EXPECT_EQ(browser_connection_status(std::string("Chromium"), "w", "ready", "ok", std::nullopt)["capabilities"]["read"],
            true);
}

TEST(BrowserConnection, TabBrowserNames) {
  EXPECT_EQ(browser_display_names("Google Chrome"), "Google Chrome");
  EXPECT_EQ(browser_display_names("Brave Browser"), "Brave Browser");
  EXPECT_FALSE(browser_display_names("google chrome"));
  EXPECT_FALSE(browser_display_names("Chrome"));
  EXPECT_FALSE(browser_display_names("Firefox"));
}

}  // namespace
