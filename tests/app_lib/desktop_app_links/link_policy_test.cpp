#include "app_lib/desktop_app_links/link_policy.hpp"

#include <gtest/gtest.h>

namespace {

namespace links = app_lib::desktop_app_links;

constexpr std::string_view kWebOnly = "Only https:// or local http:// URLs are allowed";

TEST(LinkPolicy, SchemeAndHost) {
  EXPECT_EQ(links::url_scheme("HTTPS://x"), "https");
  EXPECT_EQ(links::url_scheme("a+b-c.d:rest"), "a+b-c.d");
  EXPECT_EQ(links::url_scheme(":x"), std::nullopt);
  EXPECT_EQ(links::url_scheme("1a:x"), std::nullopt);
  EXPECT_EQ(links::url_scheme("a b:x:y"), std::nullopt);
  EXPECT_EQ(links::url_scheme("plain"), std::nullopt);
  EXPECT_EQ(links::url_host("http://u:p@h@localhost:8080/a@b"), "localhost");
  EXPECT_EQ(links::url_host("http://[::1]:3000/x"), "::1");
  EXPECT_EQ(links::url_host("http://[::1"), std::nullopt);
  EXPECT_EQ(links::url_host("https:///path"), "");
  EXPECT_EQ(links::url_host("mailto:a@b"), std::nullopt);
  EXPECT_EQ(links::normalized_url_host("https://Example.ORG../x"), "example.org");
  EXPECT_EQ(links::normalized_url_host("https://.../x"), std::nullopt);
}

TEST(LinkPolicy, WhatOpensWhere) {
  struct Case {
    const char* text;
    bool web;
    std::optional<std::string> app_link;
    std::string refusal;  // for texts that are neither
  };
  const std::string other_mailto =
      "app_link_refused: mailto: links can't be opened here; open the app by name, then use its keys or controls.";
  const Case cases[] = {
      {"https://example.org/a b", true, {}, ""},
      {"HTTPS://example.org", false, {}, std::string(kWebOnly)},
      {"http://localhost:8080", true, {}, ""},
      {"http://127.0.0.1:5000/app", true, {}, ""},
      {"http://[::1]:3000/", true, {}, ""},
      {"http://me@localhost/", true, {}, ""},
      {"http://LOCALHOST/", false, {}, std::string(kWebOnly)},
      {"http://localhost./", false, {}, std::string(kWebOnly)},
      {"http://192.168.1.2/", false, {}, std::string(kWebOnly)},
      {"https://example.org/\"x", false, {}, std::string(kWebOnly)},
      {"https://example.org/\x7f", false, {}, std::string(kWebOnly)},
      {"SLACK://channel?id=1", false, "slack://channel?id=1", ""},
      {"slack://a b", false, {}, "app_link_refused: this slack: link has quotes, spaces or control characters; send it percent-encoded."},
      {"zoommtg://x\xc2\xa0y", false, {}, "app_link_refused: this zoommtg: link has quotes, spaces or control characters; send it percent-encoded."},
      {"mailto:a@b.c", false, {}, other_mailto},
      {"no colon", false, {}, std::string(kWebOnly)},
      {":slack", false, {}, std::string(kWebOnly)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(links::is_allowed_web_url(c.text), c.web);
    EXPECT_EQ(links::normalize_app_link(c.text), c.app_link);
    if (!c.web && !c.app_link) EXPECT_EQ(links::app_link_refusal(c.text), c.refusal);
  }
}

}  // namespace
