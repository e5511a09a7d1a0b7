// store_local_image, read_local_image and register_companion_image_cache against a loopback
// service that names the user, temp folders and a token store the test changes.
#include "app_lib/local_image_assets/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app_lib/companion_core/image_content/cache.hpp"
#include "app_lib/local_image_assets/identity.hpp"
#include "app_lib/local_image_assets/store.hpp"
#include "base/async/clock.hpp"
#include "base/async/test_loop.hpp"
#include "base/text/base64.hpp"
#include "peers/temp_dir.hpp"
#include "peers/test_server.hpp"

namespace image_commands_test {

namespace lia = app_lib::local_image_assets;
namespace ic = app_lib::companion_core::image_content;
namespace fs = std::filesystem;
using nlohmann::json;

const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::string png_url(char fill = '\x01') {
  std::string b = "\x89PNG\r\n\x1a\n";
  b.append(8, fill);
  return "data:image/png;base64," + base::text::base64_encode(b);
}

class ImageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.set_http_handler([this](const peers::HttpRequest& r) {
      ++lookups_;
      if (r.target == "/api/v1/auth/user/" && r.header("authorization") == std::optional<std::string>("Bearer " + token()))
        return peers::HttpResponse::json({{"id", user_}});
      return peers::HttpResponse::text("", 401);
    });
    api_ = server_.http_url("/");
    api_.pop_back();
    auto s = std::make_shared<ic::Services>();
    s->load_token = [this]() -> std::expected<std::optional<std::string>, std::string> {
      std::lock_guard lock(mutex_);
      ++token_reads_;
      if (change_token_at_ && token_reads_ >= *change_token_at_) token_ = "other-token";
      return token_;
    };
    s->service_addresses = {api_};
    s->store_root = [this]() -> std::optional<fs::path> { return root_.path(); };
    s->fetch_identity = [](fs::path root, std::string base, std::string token) {
      return lia::identity::fetch_account_identity(std::move(root), std::move(base), std::move(token));
    };
    s->cache = std::make_shared<ic::CompanionImageCache>(clock_);
    services_ = s;
  }
  std::string token() {
    std::lock_guard lock(mutex_);
    return token_.value_or("");
  }
  auto store(std::string account, std::string id, std::string url, std::optional<std::string> type = std::nullopt) {
    return loop_.run(lia::store_local_image(
        services_, [] { return std::expected<std::string, std::string>("device-1"); }, api_ + "/api/v1", account, id,
        url, type));
  }
  auto read(std::string account, std::string id) { return loop_.run(lia::read_local_image(services_, api_, account, id)); }

  peers::TestServer server_;
  std::string api_;
  std::string user_ = "user-7";
  std::atomic<int> lookups_{0};
  peers::TempDir root_{"korvel-image-commands"};
  base::async::ManualClock clock_;
  base::async::TestLoop loop_;
  std::shared_ptr<ic::Services> services_;
  std::mutex mutex_;
  std::optional<std::string> token_ = "token-1";
  int token_reads_ = 0;
  std::optional<int> change_token_at_;
};

TEST_F(ImageCommands, StoreThenReadForTheSameAccount) {
  auto meta = store("user-7", kId, png_url(), std::string("image/png"));
  ASSERT_TRUE(meta) << meta.error();
  std::vector<std::string> keys;
  for (auto it = meta->begin(); it != meta->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "content_type", "size_bytes", "sha256", "device_id"}));
  EXPECT_EQ((*meta)["content_type"], "image/png");
  EXPECT_EQ((*meta)["size_bytes"], 16);
  EXPECT_EQ((*meta)["device_id"], "device-1");
  EXPECT_EQ(*read("user-7", kId), png_url());
  // The identity was asked once and is kept for the token.
  EXPECT_EQ(lookups_.load(), 1);
  // Identical bytes again succeed with the same meta; other bytes never replace them.
  EXPECT_EQ(*store("user-7", kId, png_url()), *meta);
  EXPECT_EQ(store("user-7", kId, png_url('\x02')).error(), lia::kNoReplace);
  EXPECT_EQ(read("user-7", "5e1b3c43-1f0c-4a3e-9b53-4f3d2f0e8a11").error(), lia::kNotHere);
}

TEST_F(ImageCommands, RequestsOfAnotherAccountOrSessionAreRefused) {
  EXPECT_EQ(store("user-8", kId, png_url()).error(), lia::kOtherAccount);
  EXPECT_EQ(store("", kId, png_url()).error(), lia::kOtherAccount);
  EXPECT_EQ(store(std::string(129, 'u'), kId, png_url()).error(), lia::kOtherAccount);
  EXPECT_EQ(store("user-7", "not-a-uuid", png_url()).error(), lia::kInvalidId);
  EXPECT_EQ(loop_.run(lia::read_local_image(services_, "http://127.0.0.1:1", "user-7", kId)).error(), ic::kAddressMismatch);
  // The token changes while the store runs (another sign-in): a retired session.
  change_token_at_ = token_reads_ + 3;
  EXPECT_EQ(store("user-7", kId, png_url()).error(), ic::kRetiredSession);
  // Signed out.
  {
    std::lock_guard lock(mutex_);
    change_token_at_.reset();
    token_.reset();
  }
  EXPECT_EQ(read("user-7", kId).error(), ic::kSignIn);
  EXPECT_EQ(loop_.run(lia::register_companion_image_cache(services_, api_, "i", png_url(), std::nullopt)).error(), ic::kSignIn);
}

TEST_F(ImageCommands, CompanionCacheRegistration) {
  auto reg = [&](std::string id, std::string url, std::optional<std::string> type) {
    return loop_.run(lia::register_companion_image_cache(services_, api_ + "/", id, url, type));
  };
  EXPECT_EQ(reg("  ", png_url(), std::nullopt).error(), lia::kImageIdRequired);
  EXPECT_EQ(reg("a", "not a data url", std::nullopt).error(), lia::kInvalidCacheUrl);
  ASSERT_TRUE(reg("a", "data:image/png;base64,AAAA", std::string("text/plain")));
  ASSERT_TRUE(reg("b", "data:image/png;base64,BBBB", std::string("image/webp")));
  auto a = loop_.run(services_->cache->take(ic::companion_cache_key(api_, "token-1", "a")));
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["source"]["media_type"], "image/png");
  auto b = loop_.run(services_->cache->take(ic::companion_cache_key(api_, "token-1", "b")));
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["source"]["media_type"], "image/webp");
}

}  // namespace image_commands_test
