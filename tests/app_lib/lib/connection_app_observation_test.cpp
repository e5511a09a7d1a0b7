#include "app_lib/lib/connection_app_observation.hpp"

#include <gtest/gtest.h>

namespace {

namespace lib = app_lib::lib;
using app_lib::companion_core::korvel_browser::BrowserId;

TEST(ConnectionAppObservation, JsonFormLeavesOutOnlyExecutableAndBrowser) {
  struct Case {
    const char* name;
    lib::ConnectionAppObservation observation;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"not a browser, nothing optional", {{}, {}, {}, "Notepad", {}},
       R"({"bundleId":null,"appName":"Notepad","browserUrl":null})"},
      {"program with identity and executable", {"notepad", "notepad", {}, "Notepad", {}},
       R"({"bundleId":"notepad","executableName":"notepad","appName":"Notepad","browserUrl":null})"},
      {"known browser", {"com.google.Chrome.beta", "chrome", BrowserId::chrome_beta, "Google Chrome Beta",
                         "https://example.com/a?b=\"c\""},
       R"({"bundleId":"com.google.Chrome.beta","executableName":"chrome","browserId":"chrome_beta","appName":"Google Chrome Beta","browserUrl":"https://example.com/a?b=\"c\""})"},
      {"browser without executable name", {{}, {}, BrowserId::edge, "Microsoft Edge", {}},
       R"({"bundleId":null,"browserId":"edge","appName":"Microsoft Edge","browserUrl":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lib::serialize_connection_app_observation(c.observation), c.text);
  }
}

TEST(ConnectionAppObservation, CommandAnswersNullUntilObservedAndReadingKeepsTheSlot) {
  lib::reset_connection_app_observation();
  EXPECT_EQ(lib::connection_app_observation(), std::nullopt);
  EXPECT_EQ(lib::serialize_connection_app_observation(lib::connection_app_observation()), "null");

  const lib::ConnectionAppObservation chrome{{}, "chrome", BrowserId::chrome, "Google Chrome", "https://a.example/"};
  EXPECT_TRUE(lib::store_connection_app_observation(chrome));
  EXPECT_FALSE(lib::store_connection_app_observation(chrome));  // no change to announce
  const auto first = lib::serialize_connection_app_observation(lib::connection_app_observation());
  EXPECT_EQ(first, lib::serialize_connection_app_observation(lib::connection_app_observation()));
  EXPECT_EQ(lib::connection_app_observation(), chrome);

  auto moved = chrome;
  moved.browser_url = "https://b.example/";
  EXPECT_TRUE(lib::store_connection_app_observation(moved));
  EXPECT_EQ(lib::connection_app_observation(), moved);
  lib::reset_connection_app_observation();
}

}  // namespace
