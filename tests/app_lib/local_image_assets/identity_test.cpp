// The account identity behind local images: the digest rule, the service's user reply and one
// request for callers that arrive together.
#include "app_lib/local_image_assets/identity.hpp"

#include <atomic>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "peers/temp_dir.hpp"
#include "peers/test_server.hpp"

namespace {

namespace id = app_lib::local_image_assets::identity;
using nlohmann::json;

std::string fetch(const std::filesystem::path& root, const std::string& api) {
  auto r = base::async::default_runtime().block_on(id::fetch_account_identity(root, api, "tok"));
  return r ? *r : "error: " + r.error();
}

TEST(AccountIdentity, PartsAreLengthPrefixed) {
  EXPECT_NE(id::digest_parts({"a", "b"}), id::digest_parts({"ab"}));
  EXPECT_EQ(id::digest_parts({"a", "b"}).size(), 64u);
}

TEST(AccountIdentity, TheUserReplyMustNameTheUser) {
  peers::TestServer service;
  json reply;
  service.set_http_handler([&](const peers::HttpRequest&) { return peers::HttpResponse::json(reply); });
  struct Case {
    json reply;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{{"id", 42}}, "error: Account identity response has no user ID"},
      {{{"id", std::string(129, 'u')}}, "error: Account identity response has no user ID"},
      {{{"id", ""}}, "error: Account identity response has no user ID"},
      {{{"other", "u"}}, "error: Account identity response has no user ID"},
  };
  for (const auto& c : cases) {
    peers::TempDir root;
    reply = c.reply;
    EXPECT_EQ(fetch(root.path(), service.http_url("")), c.error) << c.reply.dump();
    EXPECT_FALSE(std::filesystem::exists(root.path() / "identities")) << c.reply.dump();
  }
  peers::TempDir root;
  service.set_http_handler([](const peers::HttpRequest&) {
    return peers::HttpResponse::text(std::string(65'537, ' '), 200, "application/json");
  });
  EXPECT_EQ(fetch(root.path(), service.http_url("")), "error: Account identity response is too large");
}

TEST(AccountIdentity, CallersThatArriveTogetherShareOneRequest) {
  peers::TestServer service;
  std::atomic<int> asked{0};
  service.set_http_handler([&](const peers::HttpRequest& r) {
    ++asked;
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    return peers::HttpResponse::json({{"id", "user-1"}});
  });
  peers::TempDir root;
  const std::string api = service.http_url("");
  auto first = std::async(std::launch::async, [&] { return fetch(root.path(), api); });
  auto second = std::async(std::launch::async, [&] { return fetch(root.path(), api); });
  const std::string a = first.get();
  EXPECT_EQ(a, second.get());
  EXPECT_EQ(a, id::digest_parts({"account", api, "user-1"}));
  EXPECT_EQ(asked.load(), 1);
  std::ifstream in(id::identity_file_path(root.path(), api, "tok"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), a);
}

}  // namespace
