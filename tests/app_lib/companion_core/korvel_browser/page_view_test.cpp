// The page view: reading the extension's page, rendering it for an agent, media lines, and the
// page context merged from the replies of one operation.
#include <gtest/gtest.h>

#include "app_lib/companion_core/korvel_browser/page_view.hpp"

namespace korvel_browser_page_view_test {

namespace pv = app_lib::companion_core::korvel_browser::page_view;
using nlohmann::json;

pv::PageView page(const json& value) {
  auto v = pv::parse_page(value);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error());
  return v ? *v : pv::PageView{};
}

TEST(PageView, EmptyPageRendersOnlyTheFixedKeys) {
  EXPECT_EQ(pv::render_page_view(page(json::object()), true),
            (json{{"url", ""}, {"title", ""}, {"elements", json::array()}}));
  EXPECT_EQ(pv::render_page_view(page(json::array()), false),
            (json{{"url", ""}, {"title", ""}, {"elements", json::array()}}));
}

TEST(PageView, UnreadablePages) {
  const json bad[] = {
      nullptr, 3, "page", true,
      {{"rows", {{{"name", "x"}}}}},
      {{"rows", {{{"id", -1}}}}},
      {{"rows", {{{"id", 1.5}}}}},
      {{"omitted", -2}},
      {{"off_screen", 2.5}},
      {{"title", 4}},
      {{"headings", {"a", 1}}},
      {{"pdf", "yes"}},
      json::array({"doc", "num", 5}),
      json(std::vector<json>(15, nullptr)),
  };
  for (const json& v : bad) {
    auto r = pv::parse_page(v);
    ASSERT_FALSE(r.has_value()) << v.dump();
    EXPECT_TRUE(r.error().starts_with("the browser sent an unreadable page: ")) << r.error();
  }
}

TEST(PageView, PositionalFormFollowsTheFieldOrder) {
  auto v = page(json::array({"d", "n", "https://a.example/", "T", {"h"}, {{{"id", 3}}}, 2}));
  EXPECT_EQ(v.document, "d");
  EXPECT_EQ(v.numbering, "n");
  EXPECT_EQ(v.url, "https://a.example/");
  EXPECT_EQ(v.title, "T");
  EXPECT_EQ(v.headings, std::vector<std::string>{"h"});
  ASSERT_EQ(v.rows.size(), 1u);
  EXPECT_EQ(v.rows[0].id, 3u);
  EXPECT_EQ(v.omitted, 2u);
  EXPECT_FALSE(v.pdf);
}

TEST(PageView, RowsAndLinks) {
  const std::string long_url = "https://x.example/" + std::string(182, 'a');
  auto v = page({{"rows", {{{"id", 7}, {"name", "Go"}, {"url", long_url}}, {{"id", 8}, {"url", 12}}}}});
  EXPECT_EQ(pv::render_page_view(v, false)["elements"],
            json::parse(R"([{"id":7,"name":"Go"},{"id":8}])"));
  auto with_links = pv::render_page_view(v, true)["elements"];
  EXPECT_EQ(with_links[0], (json{{"id", 7}, {"name", "Go"}, {"url", long_url.substr(0, 150)}}));
  EXPECT_EQ(with_links[1], (json{{"id", 8}}));
}

TEST(PageView, OmissionNotesAndOptionalKeys) {
  auto r = pv::render_page_view(page({{"omitted", 0}, {"omitted_sections", {"nav"}}, {"off_screen", 0}}), false);
  EXPECT_FALSE(r.contains("omitted"));
  EXPECT_FALSE(r.contains("omitted_sections"));
  EXPECT_FALSE(r.contains("off_screen"));
  r = pv::render_page_view(page({{"omitted", 3}, {"omitted_sections", json::array()}, {"off_screen", 4}}), false);
  EXPECT_EQ(r["omitted"], 3);
  EXPECT_FALSE(r.contains("omitted_sections"));
  EXPECT_EQ(r["off_screen"], 4);
  r = pv::render_page_view(page({{"omitted", 1}, {"omitted_sections", {{{"s", 1}}}}}), false);
  EXPECT_EQ(r["omitted_sections"], json::parse(R"([{"s":1}])"));

  r = pv::render_page_view(page({{"sign_in_form", false}, {"pdf", false}, {"media", nullptr}, {"alerts", json::array()}}), false);
  EXPECT_EQ(r.size(), 3u);
  r = pv::render_page_view(page({{"sign_in_form", true}, {"pdf", true}, {"headings", {"H"}}, {"alerts", {"Saved"}},
                                 {"media", {{{"state", "playing"}}}}, {"document", "d"}, {"frames", {{{"id", 1}}}}}),
                           false);
  EXPECT_EQ(r["sign_in_form"], true);
  EXPECT_TRUE(r["pdf"].get<std::string>().starts_with("The tab shows a PDF"));
  EXPECT_EQ(r["headings"], json{"H"});
  EXPECT_EQ(r["alerts"], json{"Saved"});
  EXPECT_FALSE(r.contains("media"));  // no entry has an element
  EXPECT_FALSE(r.contains("document"));
  EXPECT_FALSE(r.contains("frames"));
}

TEST(PageView, TextsAreCleanedAndCut) {
  auto r = pv::render_page_view(page({{"title", "<b>\u200B\n"}, {"url", std::string(600, 'u')}}), false);
  EXPECT_EQ(r["title"], "b ");
  EXPECT_EQ(r["url"], std::string(500, 'u'));
}

TEST(PageView, MediaLines) {
  const json video = {{"element", "video"}, {"position", 65}, {"duration", 200}, {"volume", 0.5}, {"state", "playing"}};
  auto with = [&video](const char* key, json value) {
    json e = video;
    e[key] = std::move(value);
    return e;
  };
  struct Case {
    json entry;
    bool times;
    std::optional<std::string> line;
  } cases[] = {
      {video, true, "video playing 1:05/3:20 volume 50%"},
      {video, false, "video playing volume 50%"},
      {with("muted", true), true, "video playing 1:05/3:20 muted"},
      {with("volume", 1), true, "video playing 1:05/3:20"},
      {{{"element", "audio"}, {"position", 3600}}, true, "audio  60:00"},
      {{{"element", "audio"}, {"position", 5}, {"duration", -1}, {"volume", "x"}}, true, "audio  0:05"},
      {{{"element", "audio"}, {"volume", 0.005}}, true, "audio  volume 1%"},
      {{{"element", 3}}, true, std::nullopt},
      {{{"element", "session"}, {"title", "Song"}, {"artist", "Band"}, {"state", "none"}, {"position", 4}}, true,
       "now playing \"Song - Band\""},
      {{{"element", "session"}, {"title", "A \"B\""}, {"state", "paused"}}, true, "now playing \"A \\\"B\\\"\" paused"},
      {{{"element", "session"}, {"title", ""}, {"artist", "Band"}}, true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pv::describe_media_entry(c.entry, c.times), c.line) << c.entry.dump();
  EXPECT_FALSE(pv::media_lines(std::nullopt, true));
  EXPECT_EQ(pv::media_lines(std::vector<json>{video, {{"state", "x"}}}, false),
            std::vector<std::string>{"video playing volume 50%"});
}

TEST(PageView, ContextMergesRepliesOfOneOperation) {
  pv::PageContext ctx;
  json first = {{"tab_id", 5}, {"dialogs", {{{"type", "alert"}}}}, {"downloads", "not a list"}, {"new_window", true},
                {"url", "https://a.example/"}, {"title", "A"}, {"document", "d1"}, {"rows", json::array()}};
  json rest = pv::read_page_document(ctx, first);
  EXPECT_EQ(rest, (json{{"url", "https://a.example/"}, {"title", "A"}, {"document", "d1"}, {"rows", json::array()}}));
  EXPECT_EQ(ctx.tab_id, 5);
  EXPECT_TRUE(ctx.new_window);
  EXPECT_EQ(ctx.dialogs.size(), 1u);
  EXPECT_TRUE(ctx.downloads.empty());
  EXPECT_EQ(ctx.identity, (pv::PageIdentity{"d1", ""}));

  // Same address, no title, document without rows: title and identity stay; tab id stays 5.
  pv::read_page_document(ctx, {{"tab_id", 9}, {"new_window", false}, {"url", "https://a.example/"}, {"document", "d2"},
                               {"dialogs", {1, 2}}});
  EXPECT_EQ(ctx.tab_id, 5);
  EXPECT_TRUE(ctx.new_window);
  EXPECT_EQ(ctx.title, "A");
  EXPECT_EQ(ctx.identity, (pv::PageIdentity{"d1", ""}));
  EXPECT_EQ(ctx.dialogs.size(), 3u);

  // A reply without an address leaves the page alone.
  pv::read_page_document(ctx, {{"title", "ignored"}});
  EXPECT_EQ(ctx.title, "A");

  // Another address without title or rows: both are forgotten.
  pv::read_page_document(ctx, {{"url", "https://b.example/"}, {"document", "d3"}});
  EXPECT_EQ(ctx.title, "");
  EXPECT_FALSE(ctx.identity);
  pv::read_page_document(ctx, {{"url", "https://b.example/"}, {"document", "d4"}, {"numbering", "n"}, {"rows", json::array()}});
  EXPECT_EQ(ctx.identity, (pv::PageIdentity{"d4", "n"}));

  EXPECT_EQ(pv::read_page_document(ctx, json::array({1})), json::array({1}));
  json answer = {{"tab_id", 1}};
  pv::put_tab_id(ctx, answer);
  EXPECT_EQ(answer["tab_id"], 5);
  json untouched = json::object();
  pv::put_tab_id(pv::PageContext{}, untouched);
  EXPECT_TRUE(untouched.empty());
}

TEST(PageView, TabIdOutOfRangeIsIgnored) {
  pv::PageContext ctx;
  pv::read_page_document(ctx, {{"tab_id", std::numeric_limits<std::uint64_t>::max()}});
  EXPECT_FALSE(ctx.tab_id);
  pv::read_page_document(ctx, {{"tab_id", "5"}});
  EXPECT_FALSE(ctx.tab_id);
  pv::read_page_document(ctx, {{"tab_id", -4}});
  EXPECT_EQ(ctx.tab_id, -4);
}

TEST(PageView, FrameReloaded) {
  pv::FrameView f{1, "https://ads.example/x", "old"};
  pv::PageView a = page({{"url", "https://site.example/"}});
  auto b_with = [](pv::FrameView g) {
    pv::PageView b;
    b.frames = {std::move(g)};
    return b;
  };
  EXPECT_TRUE(pv::frame_reloaded(f, a, b_with({1, "https://ads.example/y", "new"})));
  EXPECT_FALSE(pv::frame_reloaded(f, a, b_with({1, "https://ads.example/y", "old"})));    // same document
  EXPECT_FALSE(pv::frame_reloaded(f, a, b_with({2, "https://ads.example/y", "new"})));    // other frame
  EXPECT_FALSE(pv::frame_reloaded(f, a, b_with({1, "about:blank", "new"})));              // not http
  EXPECT_FALSE(pv::frame_reloaded(f, a, b_with({1, "https://other.example/", "new"})));   // host moved away
  pv::FrameView own{1, "https://site.example/frame", "old"};
  EXPECT_TRUE(pv::frame_reloaded(own, a, b_with({1, "https://other.example/", "new"})));  // the page's own host
  pv::FrameView no_host{1, "about:srcdoc", "old"};
  EXPECT_FALSE(pv::frame_reloaded(no_host, a, b_with({1, "https://site.example/", "new"})));
}

}  // namespace korvel_browser_page_view_test
