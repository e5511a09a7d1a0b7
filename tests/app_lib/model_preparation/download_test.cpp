#include "app_lib/model_preparation/download.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/clock.hpp"
#include "base/json/text.hpp"
#include "app_lib/model_preparation/asset_fixture.hpp"
#include "peers/temp_dir.hpp"
#include "peers/test_server.hpp"

namespace {

namespace ma = app_lib::shared::model_assets;
namespace mp = app_lib::model_preparation;

class DownloadFile : public testing::Test {
 protected:
  std::expected<void, std::string> fetch(const ma::Asset& asset, std::uint64_t total) {
    auto temp = ma::TempFile::create(dir_.path());
    if (!temp) return std::unexpected(temp.error());
    auto r = mp::download_file(run_, asset, *temp, total,
                               [this](base::json::Value v) { reports_.push_back(base::json::dump(v)); });
    if (r) body_ = asset_fixture::read_all(temp->path());
    return r;
  }

  peers::TempDir dir_;
  peers::TestServer server_;
  base::async::ManualClock clock_;
  mp::DownloadRun run_{.clock = &clock_};
  std::vector<std::string> reports_;
  std::string body_;
};

TEST_F(DownloadFile, WritesTheBodyAndReportsOnceAtTheEnd) {
  const std::string content(200'000, 'z');
  auto asset = asset_fixture::pin("a.bin", content, server_.http_url(""));
  server_.set_http_handler([&](const peers::HttpRequest&) { return peers::HttpResponse::text(content); });
  run_.downloaded = 100;  // the run's count carries over from an earlier file
  ASSERT_TRUE(fetch(asset, 300'000));
  EXPECT_EQ(body_, content);
  EXPECT_EQ(reports_, std::vector<std::string>{R"({"downloaded":200100,"kind":"progress","total":300000})"});
  auto request = server_.wait_for_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/assets/" + asset.sha256 + ".bin");
  EXPECT_EQ(request.header("Accept-Encoding"), "identity");
}

TEST_F(DownloadFile, OnlyAPlainOkWithThePinnedLengthIsTaken) {
  auto asset = asset_fixture::pin("a.bin", "content", server_.http_url(""));
  const peers::HttpResponse answers[] = {
      peers::HttpResponse::text("", 404),
      peers::HttpResponse{302, {{"Location", server_.http_url("/elsewhere")}}, "", peers::HttpResponse::Action::Reply},
      peers::HttpResponse::text("content", 203),
      peers::HttpResponse::text("content!"),
  };
  for (const auto& answer : answers) {
    server_.set_http_handler([&](const peers::HttpRequest&) { return answer; });
    auto r = fetch(asset, 7);
    ASSERT_FALSE(r) << answer.status;
    EXPECT_EQ(r.error(), "The model server returned an incomplete or unexpected file") << answer.status;
  }
  EXPECT_EQ(server_.requests().size(), 4u);  // the redirect was not followed
  EXPECT_TRUE(reports_.empty());
}

TEST_F(DownloadFile, UnreachableServer) {
  auto asset = asset_fixture::pin("a.bin", "content", "http://127.0.0.1:1");
  auto r = fetch(asset, 7);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not download a voice model: ")) << r.error();
}

}  // namespace
