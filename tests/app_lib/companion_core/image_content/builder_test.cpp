// The attachment builder against a loopback service and temp folders: the order of the sources,
// inline and downloaded images, documents, the screenshot text, the JSON-quoted failure, the
// service-origin rule for downloads, the account-local store with its session checks, and the
// companion image cache.
#include "app_lib/companion_core/image_content/builder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app_lib/companion_core/image_content/cache.hpp"
#include "app_lib/companion_core/image_content/download.hpp"
#include "app_lib/companion_core/image_content/parts.hpp"
#include "app_lib/local_image_assets/identity.hpp"
#include "app_lib/local_image_assets/store.hpp"
#include "base/async/clock.hpp"
#include "base/async/test_loop.hpp"
#include "base/text/base64.hpp"
#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"
#include "peers/test_server.hpp"

namespace attachment_builder_test {

namespace ic = app_lib::companion_core::image_content;
namespace lia = app_lib::local_image_assets;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kToken = "token-1";
const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::string png() {
  std::string b = "\x89PNG\r\n\x1a\n";
  b.append(8, '\x01');
  return b;
}
std::string png_b64() { return base::text::base64_encode(png()); }
json image_part(std::string type, std::string data) { return ic::image_block(std::move(type), std::move(data)); }
json text_part(std::string text) { return json{{"type", "text"}, {"text", std::move(text)}}; }

class Builder : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.set_http_handler([this](const peers::HttpRequest& r) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
      }
      if (r.target == "/api/v1/auth/user/") return peers::HttpResponse::json({{"id", "user-7"}});
      if (r.target == "/media/a.png" || r.target == "/evil.example/a.png") {
        peers::HttpResponse res;
        res.body = png();
        return res;
      }
      if (r.target == "/media/moved.png") {
        peers::HttpResponse res;
        res.status = 302;
        res.headers = {{"Location", "/media/a.png"}};
        return res;
      }
      if (r.target == "/media/exact" || r.target == "/media/over") {
        peers::HttpResponse res;
        res.body = png();
        res.body.resize(r.target == "/media/exact" ? ic::kMaxDownloadBytes : ic::kMaxDownloadBytes + 1, 'x');
        return res;
      }
      return peers::HttpResponse::text("no", 404);
    });
    api_ = server_.http_url("/");
    api_.pop_back();
    auto services = std::make_shared<ic::Services>();
    services->load_token = [this]() -> std::expected<std::optional<std::string>, std::string> {
      std::lock_guard lock(mutex_);
      return stored_token_;
    };
    services->service_addresses = {api_};
    services->store_root = [this]() -> std::optional<fs::path> { return store_ / "image-assets"; };
    services->runtime_state_dir = [this]() -> std::optional<fs::path> { return state_.path(); };
    services->fetch_identity = [](fs::path root, std::string base, std::string token) {
      return lia::identity::fetch_account_identity(std::move(root), std::move(base), std::move(token));
    };
    services->cache = std::make_shared<ic::CompanionImageCache>(clock_);
    services_ = services;
  }

  std::expected<json, std::string> build(std::string prompt, json attachments, std::string api = {}) {
    return loop_.run(ic::build_attachment_content(services_, api.empty() ? api_ + "/api/v1/" : api, kToken,
                                                  std::move(prompt), std::move(attachments)));
  }
  std::vector<peers::HttpRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t requests_to(std::string_view target) {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.target == target ? 1 : 0;
    return n;
  }
  // Stores the PNG in the account-local store under the account the service names.
  void store_local_png() {
    const std::string scope = lia::identity::digest_parts({"account", api_, "user-7"});
    auto path = lia::image_path(store_ / "image-assets", scope, kId);
    ASSERT_TRUE(path);
    ASSERT_TRUE(lia::store_worker("data:image/png;base64," + png_b64(), std::nullopt, *path));
  }

  peers::TestServer server_;
  std::string api_;
  peers::TempDir store_{"korvel-builder-store"};
  peers::TempDir state_{"korvel-builder-state"};
  base::async::ManualClock clock_;
  base::async::TestLoop loop_;
  std::shared_ptr<ic::Services> services_;
  std::mutex mutex_;
  std::optional<std::string> stored_token_ = kToken;
  std::vector<peers::HttpRequest> requests_;
};

TEST_F(Builder, WithoutAttachmentsThePromptAlone) {
  EXPECT_EQ(*build("hello", json()), json("hello"));
  EXPECT_EQ(*build("hello", json::object()), json("hello"));
  EXPECT_EQ(*build("", json::array()), json(""));
}

TEST_F(Builder, InlineImagesThenThePrompt) {
  const json records = {{{"data_url", "data:image/png;base64," + png_b64()}},
                        {{"base64", "AAAA"}},
                        {{"data", "BBBB"}, {"media_type", "image/gif"}}};
  EXPECT_EQ(*build("describe", records), json::array({image_part("image/png", png_b64()), image_part("image/png", "AAAA"),
                                                      image_part("image/gif", "BBBB"), text_part("describe")}));
  EXPECT_EQ(*build("", json::array({records[0]})), json::array({image_part("image/png", png_b64())}));
}

TEST_F(Builder, FailureNamesTheFirstEmptyAttachmentAsJson) {
  // data_url that is not a text makes the pair absent; nothing else supplies it, no url.
  auto failed = build("p", json::array({{{"data_url", 5}, {"dataUrl", "data:image/png;base64,AAAA"},
                                         {"original_filename", "my \"shot\".png"}}}));
  EXPECT_EQ(failed.error(), "Could not load attachment \"my \\\"shot\\\".png\"");
  EXPECT_EQ(build("p", json::array({json::object()})).error(), "Could not load attachment \"attachment\"");
  // Too long inline base64 is dropped with a warning and then fails.
  peers::LogCapture logs;
  auto huge = build("p", json::array({{{"base64", std::string(ic::kMaxInlineBase64Chars + 1, 'A')}, {"id", "x"}}}));
  EXPECT_FALSE(huge);
  EXPECT_TRUE(logs.has(base::log::Level::Warn, ic::kLogTarget, "Inline image Some(\"x\") exceeds size limit"));
}

TEST_F(Builder, ScreenshotsGetTheirOrientationText) {
  const json shot = {{"data_url", "data:image/png;base64,AAAA"}, {"original_filename", "screen-2-of-3.png"},
                     {"width", 1280}, {"height", 720}};
  auto built = build("click it", json::array({shot}));
  ASSERT_TRUE(built);
  ASSERT_EQ(built->size(), 3u);
  const std::string context = (*built)[0]["text"];
  EXPECT_TRUE(context.starts_with("[SCREENSHOT_CONTEXT] The next image is screen=2 of 3, attached to this prompt at 1280x720 pixels."));
  EXPECT_NE(context.find("screenshot_path with screen=2;"), std::string::npos);
  for (json bad : {json{{"original_filename", "screen-0-of-3.png"}}, json{{"original_filename", "screen-4-of-3.png"}},
                   json{{"width", 0}}, json{{"height", 7.5}}}) {
    json record = shot;
    record.update(bad);
    EXPECT_FALSE(ic::screenshot_context_text(record)) << bad.dump();
  }
}

TEST_F(Builder, DocumentsFromInlineDataAndLocalFileRequests) {
  auto built = build("read", json::array({{{"base64", base::text::base64_encode(std::string("%PDF"))},
                                           {"content_type", "application/pdf"}, {"original_filename", "a.pdf"}},
                                          {{"data_url", "data:image/png;base64," + png_b64()}, {"as_local_file", true}},
                                          {{"data_url", "data:image/png;base64,AAAA"}, {"as_local_file", "yes"}}}));
  ASSERT_TRUE(built) << built.error();
  ASSERT_EQ(built->size(), 4u);
  EXPECT_NE(std::string((*built)[0]["text"]).find("\"format\":\"application/pdf\""), std::string::npos);
  EXPECT_NE(std::string((*built)[1]["text"]).find("\"format\":\"image/png\""), std::string::npos);
  EXPECT_EQ((*built)[2], image_part("image/png", "AAAA"));
  // A payload that is not canonical base64 cannot become a document.
  EXPECT_FALSE(build("", json::array({{{"base64", "AB"}, {"content_type", "application/pdf"}}})));
}

TEST_F(Builder, DownloadsFromTheServiceOnly) {
  auto built = build("p", json::array({{{"url", "/media/a.png"}, {"content_type", "image/png"}},
                                       {{"url", "//evil.example/a.png"}, {"content_type", "image/png"}}}));
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ((*built)[0], image_part("image/png", png_b64()));
  EXPECT_EQ((*built)[1], image_part("image/png", png_b64()));
  for (const auto& r : requests()) {
    EXPECT_EQ(r.header("authorization"), "Bearer " + kToken);
    EXPECT_EQ(r.header("x-korvel-protocol"), "uipacuk-puukd-p4");
  }
  // The network-path reference stayed on the service.
  EXPECT_EQ(requests_to("/evil.example/a.png"), 1u);

  peers::LogCapture logs;
  const std::string other_port = "http://127.0.0.1:1/media/a.png";
  EXPECT_FALSE(build("p", json::array({{{"url", other_port}, {"content_type", "image/png"}}})));
  EXPECT_TRUE(logs.has(base::log::Level::Warn, ic::kLogTarget, "Image URL host mismatch: " + other_port));
  EXPECT_FALSE(build("p", json::array({{{"url", "https://127.0.0.1/media/a.png"}}})));
  // A redirect is reported, not followed.
  EXPECT_FALSE(build("p", json::array({{{"url", "media/moved.png"}, {"id", "m"}, {"content_type", "image/png"}}})));
  EXPECT_TRUE(logs.has(base::log::Level::Warn, ic::kLogTarget, "Image download failed with HTTP 302 Found for Some(\"m\")"));
  EXPECT_EQ(requests_to("/media/a.png"), 1u);
}

TEST_F(Builder, DownloadSizeCapAndDocumentDefault) {
  auto exact = build("", json::array({{{"url", "/media/exact"}, {"content_type", "image/png"}}}));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_FALSE(build("", json::array({{{"url", "/media/over"}, {"content_type", "image/png"}}})));
  // A PNG served without a declared type becomes a document.
  auto document = build("", json::array({{{"url", "/media/a.png"}}}));
  ASSERT_TRUE(document) << document.error();
  EXPECT_NE(std::string((*document)[0]["text"]).find("\"format\":\"application/octet-stream\""), std::string::npos);
}

TEST_F(Builder, DownloadsKeepTheirOrderFourAtATime) {
  json records = json::array();
  for (int i = 0; i < 9; ++i) records.push_back({{"url", "/media/a.png"}, {"content_type", i % 2 ? "image/png" : "image/gif"}});
  auto built = build("", records);
  ASSERT_TRUE(built) << built.error();
  ASSERT_EQ(built->size(), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ((*built)[i]["source"]["media_type"], i % 2 ? "image/png" : "image/gif");
}

TEST_F(Builder, AccountLocalImagesWithSessionChecks) {
  store_local_png();
  const json local = {{"id", kId}, {"storage_kind", "local"}, {"original_filename", "l.png"}};
  auto built = build("p", json::array({local}));
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ((*built)[0], image_part("image/png", png_b64()));
  EXPECT_EQ(requests_to("/api/v1/auth/user/"), 1u);
  // The identity is stored now: an unmarked record finds the image without asking again.
  auto again = build("p", json::array({{{"id", kId}}}));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(requests_to("/api/v1/auth/user/"), 1u);

  // Another token is stored (a new sign-in): the request's token is a retired session.
  {
    std::lock_guard lock(mutex_);
    stored_token_ = "token-2";
  }
  peers::LogCapture logs;
  const json inline_too = {{"id", kId}, {"data_url", "data:image/png;base64,AAAA"}};
  EXPECT_EQ(build("p", json::array({inline_too})).error(), "Could not load attachment \"attachment\"");
  EXPECT_TRUE(logs.has(base::log::Level::Warn, ic::kLogTarget, "Could not read a local image for the current account"));
  // A service address this build does not accept fails the same way.
  {
    std::lock_guard lock(mutex_);
    stored_token_ = kToken;
  }
  EXPECT_FALSE(build("p", json::array({inline_too}), "http://127.0.0.1:1"));
  // An id that is no UUID skips the store and finds the cache entry.
  auto inserting = services_->cache->insert(ic::companion_cache_key(api_, kToken, "web-7"), image_part("image/webp", "CCCC"));
  loop_.run(std::move(inserting));
  auto cached = build("p", json::array({{{"id", "web-7"}}}));
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ((*cached)[0], image_part("image/webp", "CCCC"));
  EXPECT_FALSE(build("p", json::array({{{"id", "web-7"}}})));  // taken once
}

TEST_F(Builder, MissingLocalImageFallsThroughUnlessItIsAnError) {
  // No identity stored and not marked local: no lookup at the service, the inline data serves.
  auto built = build("", json::array({{{"id", kId}, {"base64", "AAAA"}}}));
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(requests_to("/api/v1/auth/user/"), 0u);
  // Marked local, the identity is fetched; no such image then falls through as well.
  auto marked = build("", json::array({{{"id", kId}, {"storage_kind", "local"}, {"base64", "AAAA"}}}));
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ(requests_to("/api/v1/auth/user/"), 1u);
}

TEST(CompanionImageCache, ExpiryEvictionAndKeys) {
  base::async::ManualClock clock;
  base::async::TestLoop loop;
  ic::CompanionImageCache cache(clock);
  clock.advance(1h);
  for (int i = 0; i < 33; ++i) loop.run(cache.insert("k" + std::to_string(i), json(i)));
  EXPECT_EQ(loop.run(cache.size()), 32u);
  EXPECT_FALSE(loop.run(cache.take("k0")));  // the 33rd evicted the first
  EXPECT_EQ(loop.run(cache.take("k1")), json(1));
  EXPECT_FALSE(loop.run(cache.take("k1")));

  clock.advance(119s);
  loop.run(cache.insert("k2", json("again")));  // refreshed
  clock.advance(2s);
  EXPECT_EQ(loop.run(cache.size()), 1u);
  EXPECT_EQ(loop.run(cache.take("k2")), json("again"));

  EXPECT_EQ(ic::companion_cache_key("https://a.example/api/v1/", "t", "i"), ic::companion_cache_key("https://a.example", "t", "i"));
  EXPECT_NE(ic::companion_cache_key("https://a.example", "t", "i"), ic::companion_cache_key("https://a.example", "t", "i "));
}

TEST(ImageParts, DataUrlParsing) {
  EXPECT_EQ(*ic::parse_data_url_image("data:;base64,AAAA"), image_part("", "AAAA"));
  EXPECT_FALSE(ic::parse_data_url_image("data:image/png;base64"));
  EXPECT_FALSE(ic::parse_data_url_image("data:image/png,AAAA"));
  EXPECT_TRUE(ic::parse_data_url_image("data:image/png;base64," + std::string(ic::kMaxInlineBase64Chars, 'A')));
  EXPECT_FALSE(ic::parse_data_url_image("data:image/png;base64," + std::string(ic::kMaxInlineBase64Chars + 1, 'A')));
}

TEST(AccountChecks, AddressesAndTokens) {
  ic::Services services;
  services.service_addresses = {"https://api.example", "http://localhost:8000"};
  EXPECT_EQ(*ic::local_image_api_base(services, "/"), "https://api.example");
  EXPECT_EQ(*ic::local_image_api_base(services, "https://api.example/api/v1///"), "https://api.example");
  EXPECT_EQ(ic::local_image_api_base(services, "https://api.example.evil").error(), ic::kAddressMismatch);
  EXPECT_EQ(ic::local_image_api_base(services, "https://api.example/other").error(), ic::kAddressMismatch);
  std::optional<std::string> stored;
  services.load_token = [&]() -> std::expected<std::optional<std::string>, std::string> { return stored; };
  EXPECT_EQ(ic::check_session_token(services, "a").error(), ic::kSignIn);
  stored = "b";
  EXPECT_EQ(ic::check_session_token(services, "a").error(), ic::kRetiredSession);
  EXPECT_TRUE(ic::check_session_token(services, "b"));
}

TEST(AccountIdentity, StoredFileRules) {
  peers::TempDir root{"korvel-identity"};
  const fs::path file = lia::identity::identity_file_path(root.path(), "https://a", "t");
  fs::create_directories(file.parent_path());
  auto write = [&](std::string text) {
    ASSERT_TRUE(lia::write_image_file(file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), false));
  };
  EXPECT_FALSE(*ic::check_account_identity(root.path(), "https://a", "t"));
  write(std::string(63, 'a'));
  EXPECT_EQ(ic::check_account_identity(root.path(), "https://a", "t").error(), lia::identity::kInvalidIdentity);
  write(std::string(63, 'a') + "z");
  EXPECT_EQ(ic::check_account_identity(root.path(), "https://a", "t").error(), lia::identity::kInvalidIdentity);
  write(std::string(65, 'a'));
  EXPECT_EQ(ic::check_account_identity(root.path(), "https://a", "t").error(), lia::kInvalidFile);
  write(std::string(64, 'B'));
  EXPECT_EQ(**ic::check_account_identity(root.path(), "https://a", "t"), std::string(64, 'B'));
}

}  // namespace attachment_builder_test
