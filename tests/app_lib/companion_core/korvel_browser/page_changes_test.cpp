// What changed between two views of a page, and the view memory behind since_last_view.
#include <gtest/gtest.h>

#include "app_lib/companion_core/korvel_browser/page_changes.hpp"

namespace korvel_browser_page_changes_test {

namespace kb = app_lib::companion_core::korvel_browser;
namespace pc = kb::page_changes;
using kb::page_view::PageView;
using nlohmann::json;

PageView page(std::uint64_t rows, std::string document = "d1:1", std::string url = "https://a.example/") {
  PageView v;
  v.document = std::move(document);
  v.numbering = "n";
  v.url = std::move(url);
  v.title = "A";
  for (std::uint64_t i = 1; i <= rows; ++i) v.rows.push_back({i, {{"role", "button"}, {"title", "b" + std::to_string(i)}}});
  return v;
}

TEST(PageChanges, RowsAddedChangedAndRemoved) {
  const PageView a = page(3);
  EXPECT_EQ(pc::diff_page_views(a, a, {}), json::object());
  PageView b = page(0);
  for (std::uint64_t i = 1; i <= 60; ++i) b.rows.push_back({100 + i, {{"role", "link"}}});
  auto sixty = pc::diff_page_views(a, b, {});
  ASSERT_TRUE(sixty);
  EXPECT_EQ((*sixty)["added"].size(), 60u);
  EXPECT_EQ((*sixty)["removed"], 3);
  b.rows.push_back({999, {{"role", "link"}}});
  EXPECT_FALSE(pc::diff_page_views(a, b, {}));
  EXPECT_EQ(pc::diff_page_views(page(100), page(0), {}), (json{{"removed", 100}}));

  // A field the steps set is quiet; its invalid mark is not.
  PageView filled = a;
  filled.rows[1].fields["value"] = "Ann";
  EXPECT_EQ(pc::diff_page_views(a, filled, {2}), json::object());
  EXPECT_EQ((*pc::diff_page_views(a, filled, {}))["changed"], json::array({{{"id", 2}, {"role", "button"}, {"title", "b2"}, {"value", "Ann"}}}));
  filled.rows[1].fields["invalid"] = true;
  EXPECT_EQ((*pc::diff_page_views(a, filled, {2}))["changed"][0]["id"], 2);
}

// A page may number two rows alike: each is paired with the row of that id in the same place.
TEST(PageChanges, RepeatedRowIdsPairInOrder) {
  PageView a = page(0);
  a.rows = {{2, {{"role", "button"}}}, {2, {{"role", "link"}}}, {3, {{"role", "text"}}}};
  EXPECT_EQ(pc::diff_page_views(a, a, {}), json::object());

  PageView fewer = a;
  fewer.rows.erase(fewer.rows.begin() + 1);
  EXPECT_EQ(pc::diff_page_views(a, fewer, {}), (json{{"removed", 1}}));

  PageView more = a;
  more.rows.push_back({2, {{"role", "link"}}});
  EXPECT_EQ(pc::diff_page_views(a, more, {}), (json{{"added", json::array({{{"id", 2}, {"role", "link"}}})}}));

  PageView swapped = a;
  std::swap(swapped.rows[0], swapped.rows[1]);
  EXPECT_EQ((*pc::diff_page_views(a, swapped, {}))["changed"].size(), 2u);
}

TEST(PageChanges, MediaAndAlerts) {
  PageView a = page(1), b = page(1);
  a.media = std::vector<json>{{{"element", "video"}, {"state", "paused"}, {"position", 10}, {"duration", 100}}};
  b.media = std::vector<json>{{{"element", "video"}, {"state", "paused"}, {"position", 20}, {"duration", 100}}};
  EXPECT_FALSE(pc::diff_page_views(a, b, {})->contains("media"));
  (*b.media)[0]["state"] = "playing";
  EXPECT_TRUE(pc::diff_page_views(a, b, {})->contains("media"));
  b.media = std::vector<json>{};
  EXPECT_EQ((*pc::diff_page_views(a, b, {}))["media"], json::array());
  a.alerts = {"Saved"};
  b = a;
  b.alerts.push_back("Error");
  EXPECT_EQ((*pc::diff_page_views(a, b, {}))["alerts"], json({"Error"}));
}

TEST(PageChanges, TheViewMemory) {
  pc::clear_view_memory();
  const std::optional<std::string> viewer = "v@1:connection:1";
  EXPECT_FALSE(pc::since_last_view(viewer, 5, page(2)));
  pc::remember_view(viewer, 5, page(2));
  auto same = pc::since_last_view(viewer, 5, page(2));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, (json{{"since_your_last_view", "nothing"}, {"title", "A"}, {"url", "https://a.example/"},
                         {"whole_page", "desktop_interact look what:'tree'"}}));
  EXPECT_EQ((*pc::since_last_view(viewer, 5, page(3)))["since_your_last_view"]["added"][0]["id"], 3);
  // A new document at the same address: the whole page again.
  EXPECT_FALSE(pc::since_last_view(viewer, 5, page(3, "d2:1")));
  // Without a viewer or a tab nothing is read or written.
  pc::remember_view(std::nullopt, 5, page(1, "x", "https://n.example/"));
  pc::remember_view(viewer, std::nullopt, page(1, "x", "https://n.example/"));
  EXPECT_FALSE(pc::has_remembered_view(viewer, 5, "https://n.example/"));
  EXPECT_FALSE(pc::has_remembered_view(std::nullopt, 5, "https://a.example/"));
  // 33 places: the oldest is gone.
  pc::clear_view_memory();
  for (int i = 0; i < 33; ++i) pc::remember_view(viewer, i, page(1));
  EXPECT_FALSE(pc::has_remembered_view(viewer, 0, "https://a.example/"));
  EXPECT_TRUE(pc::has_remembered_view(viewer, 1, "https://a.example/"));
}

}  // namespace korvel_browser_page_changes_test
