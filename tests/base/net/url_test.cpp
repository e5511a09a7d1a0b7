#include "base/net/url.hpp"

#include <gtest/gtest.h>

#include "base/net/error.hpp"

namespace base::net {
namespace {

TEST(NetUrl, ParsesAbsoluteAddresses) {
  struct Case {
    std::string_view text;
    std::string scheme, host;
    std::uint16_t port;
    std::string target, authority;
  };
  const Case cases[] = {
      {"http://example.com", "http", "example.com", 80, "/", "example.com"},
      {"https://example.com/api/v1?x=1#frag", "https", "example.com", 443, "/api/v1?x=1", "example.com"},
      {"ws://127.0.0.1:30680/ws/companion/", "ws", "127.0.0.1", 30680, "/ws/companion/", "127.0.0.1:30680"},
      {"wss://svc.example.com:443/ws", "wss", "svc.example.com", 443, "/ws", "svc.example.com"},
      {"HTTPS://Example.com:8443/a%20b", "https", "Example.com", 8443, "/a%20b", "Example.com:8443"},
      {"http://[::1]:8080/x", "http", "::1", 8080, "/x", "[::1]:8080"},
      {"http://host:/p", "http", "host", 80, "/p", "host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parse_url(c.text);
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->authority(), c.authority);
  }
}

TEST(NetUrl, KeepsUserInformationApart) {
  auto u = parse_url("http://agent:s%3Acret@127.0.0.1:4096/session");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->has_userinfo);
  EXPECT_EQ(u->user, "agent");
  EXPECT_EQ(u->password, "s:cret");
  EXPECT_EQ(u->str(), "http://127.0.0.1:4096/session");
  EXPECT_TRUE(parse_url("http://127.0.0.1/")->host_is_ip);
}

// A host written with %-escapes must name the same host when the address is printed and read
// again (the authority also becomes the Host header).
TEST(NetUrl, PrintingAndReparsingKeepTheHost) {
  struct Case {
    std::string_view text;
    std::string host, str;
  };
  const Case cases[] = {
      {"http://evil%40good.example/", "evil%40good.example", "http://evil%40good.example/"},
      {"http://h%3A1.example:8080/p", "h%3A1.example", "http://h%3A1.example:8080/p"},
      {"https://a%3Fb%23c.example/", "a%3Fb%23c.example", "https://a%3Fb%23c.example/"},
      {"http://x%25y.example/", "x%25y.example", "http://x%25y.example/"},
      {"http://ex%61mple.com/", "example.com", "http://example.com/"},
      {"http://caf%C3%A9.example/", "caf%C3%A9.example", "http://caf%C3%A9.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parse_url(c.text);
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->str(), c.str);
    auto again = parse_url(u->str());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->host, u->host);
  }
  EXPECT_EQ(parse_url("http://a%2Fb.example/").error(), "invalid host");
}

TEST(NetUrl, RejectsWhatCannotBeDialled) {
  for (std::string_view bad : {"", "example.com/path", "/relative", "ftp://example.com/", "http:///nohost",
                               "http://host:99999/", "http://host:0/", "mailto:someone@example.com",
                               "http://exa mple.com/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_url(bad));
  }
  EXPECT_EQ(parse_url("ftp://example.com/").error(), "unsupported scheme `ftp`");
}

TEST(NetUrl, MapsHttpSchemesToWebSocketSchemes) {
  EXPECT_EQ(websocket_url("https://svc.example.com/api/v1").value(), "wss://svc.example.com/api/v1");
  EXPECT_EQ(websocket_url("http://127.0.0.1:8000/ws/").value(), "ws://127.0.0.1:8000/ws/");
  EXPECT_EQ(websocket_url("wss://svc.example.com/ws").value(), "wss://svc.example.com/ws");
  EXPECT_FALSE(websocket_url("ftp://example.com/"));
}

TEST(NetUrl, ResolvesRedirectReferences) {
  EXPECT_EQ(resolve_url("https://a.example/x/y?q", "/z").value(), "https://a.example/z");
  EXPECT_EQ(resolve_url("https://a.example/x/y", "w").value(), "https://a.example/x/w");
  EXPECT_EQ(resolve_url("https://a.example/x", "http://b.example/").value(), "http://b.example/");
}

TEST(NetError, StatusLineTexts) {
  EXPECT_EQ(status_line_text(500), "HTTP 500 Internal Server Error");
  EXPECT_EQ(status_line_text(403), "HTTP 403 Forbidden");
  EXPECT_EQ(status_line_text(299), "HTTP 299 <unknown status code>");
  EXPECT_EQ(status_line_text(1234), "HTTP 1234 <unknown status code>");
}

}  // namespace
}  // namespace base::net
