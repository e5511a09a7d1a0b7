// Opening Korvel's own pages: the checks in their order, the slug rules, named browsers, and the
// one event handed to the web UI.
#include <gtest/gtest.h>

#include <vector>

#include "app_lib/companion_core/korvel_pages/korvel_pages.hpp"

namespace korvel_pages_test {

namespace kp = app_lib::companion_core::korvel_pages;
using nlohmann::json;

struct Fixture {
  std::vector<std::pair<std::string, json>> events;
  bool emit_fails = false;
  std::optional<std::string> owner_refusal;
  std::optional<std::string> paused;
  std::vector<std::string> pause_checked;

  kp::Emitter emitter() {
    return [this](std::string_view event, const nlohmann::ordered_json& payload) -> std::expected<void, std::string> {
      if (emit_fails) return std::unexpected(std::string("no window"));
      events.emplace_back(std::string(event), json::parse(payload.dump()));
      return {};
    };
  }
  kp::PageChecks checks() {
    return {.owner = [this]() -> std::expected<std::string, std::string> {
              if (owner_refusal) return std::unexpected(*owner_refusal);
              return std::string("exec-1");
            },
            .not_paused = [this](std::string_view id) -> std::expected<void, std::string> {
              pause_checked.emplace_back(id);
              if (paused) return std::unexpected(*paused);
              return {};
            }};
  }
  std::expected<json, std::string> open(const json& params) { return kp::open_korvel_page(checks(), emitter(), params); }
};

TEST(KorvelPages, OpensAPageWithoutABrowser) {
  Fixture f;
  EXPECT_EQ(f.open({{"page", "connections"}}), (json{{"status", "opened"}, {"page", "connections"}}));
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].first, "korvel://open-korvel-page");
  EXPECT_EQ(f.events[0].second, (json{{"page", "connections"}}));
  EXPECT_EQ(f.pause_checked, std::vector<std::string>{"exec-1"});
}

TEST(KorvelPages, SlugsAndRequests) {
  struct Case {
    json params;
    std::optional<std::string> error;
  } cases[] = {
      {{{"page", ""}}, "Invalid Korvel page."},
      {{{"page", "Connections"}}, "Invalid Korvel page."},
      {{{"page", "page2"}}, "Invalid Korvel page."},
      {{{"page", std::string(41, 'a')}}, "Invalid Korvel page."},
      {{{"page", std::string(20, 'a') + std::string(20, '-')}}, std::nullopt},
      {json::object(), "Invalid Korvel page request."},
      {{{"page", 3}}, "Invalid Korvel page request."},
      {{{"page", "x"}, {"browser", 1}}, "Invalid Korvel page request."},
      {"connections", "Invalid Korvel page request."},
      {json::array({"settings"}), std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.open(c.params);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.params.dump();
      EXPECT_TRUE(f.events.empty());
    } else {
      EXPECT_TRUE(r.has_value()) << c.params.dump() << " " << r.error();
      EXPECT_EQ(f.events.size(), 1u);
    }
  }
}

TEST(KorvelPages, NamedBrowsers) {
  Fixture f;
  EXPECT_TRUE(f.open({{"page", "connections"}, {"browser", "   brave browser"}}));
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].second, (json{{"page", "connections"}, {"browser_id", "brave"}}));
  for (const char* name : {"Dia", "Safari", "Netscape"}) {
    Fixture g;
    EXPECT_EQ(g.open({{"page", "connections"}, {"browser", name}}).error(),
              std::string("Korvel does not know a browser called ") + name + " on this computer.");
    EXPECT_TRUE(g.events.empty());
  }
}

TEST(KorvelPages, ChecksComeFirstAndEmissionFailures) {
  Fixture owner;
  owner.owner_refusal = "not your action";
  EXPECT_EQ(owner.open({{"page", ""}}).error(), "not your action");
  EXPECT_TRUE(owner.pause_checked.empty());

  Fixture paused;
  paused.paused = "cursor control is paused";
  EXPECT_EQ(paused.open({{"page", ""}}).error(), "cursor control is paused");

  Fixture failing;
  failing.emit_fails = true;
  EXPECT_EQ(failing.open({{"page", "connections"}}).error(), "Korvel could not open its page.");
  EXPECT_EQ(kp::emit_open_page(failing.emitter(), "connections", std::nullopt).error(), "Korvel could not open its page.");
  EXPECT_EQ(kp::emit_open_page(nullptr, "connections", std::nullopt).error(), "Korvel could not open its page.");
}

}  // namespace korvel_pages_test
