#include "app_lib/companion_core/korvel_browser/browser_id.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"

namespace {

using namespace app_lib::companion_core::korvel_browser;

TEST(BrowserId, TextAndLogFormsRoundTrip) {
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"safari", "Safari"},         {"chrome", "Chrome"},         {"chrome_beta", "ChromeBeta"},
      {"chrome_dev", "ChromeDev"},  {"chrome_canary", "ChromeCanary"}, {"chromium", "Chromium"},
      {"edge", "Edge"},             {"edge_beta", "EdgeBeta"},    {"edge_dev", "EdgeDev"},
      {"edge_canary", "EdgeCanary"}, {"brave", "Brave"},          {"brave_beta", "BraveBeta"},
      {"brave_nightly", "BraveNightly"}, {"arc", "Arc"},          {"dia", "Dia"}};
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const auto id = static_cast<BrowserId>(i);
    EXPECT_EQ(text_form(id), forms[i].first);
    EXPECT_EQ(log_form(id), forms[i].second);
    EXPECT_EQ(parse_browser_id(forms[i].first), id);
    EXPECT_EQ(base::json::to_text(id), "\"" + forms[i].first + "\"");
  }
  EXPECT_EQ(parse_browser_id("Chrome"), std::nullopt);
  EXPECT_EQ(parse_browser_id("opera"), std::nullopt);
  auto bad = base::json::read<BrowserId>(base::json::Value("firefox"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("unknown variant `firefox`, expected one of `safari`, `chrome`")) << bad.error();
}

}  // namespace
