// The account-local image store's file rules: canonical ids, type recognition, strict data URLs,
// the 20 MiB bounds, the no-replace link, linked folders and files refused.
#include "app_lib/local_image_assets/store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/text/base64.hpp"
#include "peers/temp_dir.hpp"

namespace image_store_test {

namespace lia = app_lib::local_image_assets;
namespace fs = std::filesystem;

const std::string kScope(64, 'a');
const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

lia::Bytes png_bytes(std::size_t size = 16) {
  lia::Bytes b = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  b.resize(std::max<std::size_t>(size, 8), 0x01);
  return b;
}
lia::Bytes jpeg_bytes() { return {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}; }

std::string data_url(std::string_view type, const lia::Bytes& bytes) {
  return "data:" + std::string(type) + ";base64," + base::text::base64_encode(bytes);
}

std::string error_of(const auto& result) { return result ? std::string("ok") : result.error(); }

TEST(LocalImagePath, OnlyCanonicalIdsAndHexScopes) {
  const fs::path root = "/store";
  auto ok = lia::image_path(root, kScope, kId);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, root / "accounts" / kScope / (kId + ".bin"));
  EXPECT_TRUE(lia::image_path(root, std::string(64, 'F'), kId));
  struct Case {
    std::string scope, id, error;
  } cases[] = {
      {kScope, "67E55044-10B1-426F-9247-BB680E5FE0C8", std::string(lia::kNotCanonical)},
      {kScope, "67e5504410b1426f9247bb680e5fe0c8", std::string(lia::kNotCanonical)},
      {kScope, "{" + kId + "}", std::string(lia::kNotCanonical)},
      {kScope, "urn:uuid:" + kId, std::string(lia::kNotCanonical)},
      {kScope, "../../etc/passwd", std::string(lia::kInvalidId)},
      {kScope, std::string("67e55044-10b1-426f-9247-bb680e5fe0c8\0", 37), std::string(lia::kInvalidId)},
      {std::string(63, 'a'), kId, std::string(lia::kInvalidScope)},
      {std::string(65, 'a'), kId, std::string(lia::kInvalidScope)},
      {std::string(63, 'a') + "g", kId, std::string(lia::kInvalidScope)},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(lia::image_path(root, c.scope, c.id)), c.error) << c.id;
}

TEST(LocalImageSniff, FourTypesByLeadingBytes) {
  EXPECT_EQ(*lia::sniff_image_type(png_bytes(8)), "image/png");
  EXPECT_EQ(*lia::sniff_image_type(jpeg_bytes()), "image/jpeg");
  const std::string gif = "GIF89a";
  EXPECT_EQ(*lia::sniff_image_type(lia::Bytes(gif.begin(), gif.end())), "image/gif");
  const std::string webp = "RIFF\x01\x02\x03\x04WEBP";
  EXPECT_EQ(*lia::sniff_image_type(lia::Bytes(webp.begin(), webp.end())), "image/webp");
  const std::string short_gif = "GIF89";
  EXPECT_EQ(error_of(lia::sniff_image_type(lia::Bytes(short_gif.begin(), short_gif.end()))), lia::kUnsupportedType);
  EXPECT_EQ(error_of(lia::sniff_image_type(lia::Bytes{0xFF, 0xD8})), lia::kUnsupportedType);
}

TEST(LocalImageDataUrl, StrictParsing) {
  const auto png = png_bytes();
  EXPECT_TRUE(lia::parse_image_data_url(data_url("image/png", png), std::nullopt));
  EXPECT_TRUE(lia::parse_image_data_url(data_url("image/png", png), std::string("image/png")));
  const std::string b64 = base::text::base64_encode(png);
  struct Case {
    std::string url;
    std::optional<std::string> declared;
    std::string_view error;
  } cases[] = {
      {data_url("image/png", jpeg_bytes()), std::nullopt, lia::kTypeMismatch},  // a "PNG" that is a JPEG
      {data_url("image/png", png), std::string("IMAGE/PNG"), lia::kTypeMismatch},
      {data_url("image/jpeg", png), std::nullopt, lia::kTypeMismatch},
      {"data:image/png," + b64, std::nullopt, lia::kNotBase64Url},
      {"data:image/png;base64", std::nullopt, lia::kInvalidDataUrl},
      {"data:image/png;base64," + b64.substr(0, 4) + " " + b64.substr(4), std::nullopt, lia::kInvalidBase64},
      {"data:image/png;base64," + b64.substr(0, b64.size() - 1), std::nullopt, lia::kInvalidBase64},
      {"data:image/png;base64,iVBORw0KGgp=", std::nullopt, lia::kInvalidBase64},  // non-zero trailing bits
      {data_url("text/plain", {'h', 'i', '!'}), std::nullopt, lia::kUnsupportedType},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(lia::parse_image_data_url(c.url, c.declared)), c.error) << c.url.substr(0, 40);
}

TEST(LocalImageDataUrl, SizeLimitsAtTheBoundary) {
  auto exact = png_bytes(lia::kMaxImageBytes);
  auto parsed = lia::parse_image_data_url(data_url("image/png", exact), std::nullopt);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->bytes.size(), lia::kMaxImageBytes);
  auto over = png_bytes(lia::kMaxImageBytes + 1);
  EXPECT_EQ(error_of(lia::parse_image_data_url(data_url("image/png", over), std::nullopt)), lia::kTooLarge);
  // Refused by length before any decoding, even when the text is not base64 at all.
  const std::string long_text = "data:image/png;base64," + std::string(lia::kMaxImageBase64Chars + 1, '!');
  EXPECT_EQ(error_of(lia::parse_image_data_url(long_text, std::nullopt)), lia::kTooLarge);
}

class LocalImageFiles : public ::testing::Test {
 protected:
  peers::TempDir dir_{"korvel-image-store"};
  fs::path path() { return *lia::image_path(dir_.path(), kScope, kId); }
};

TEST_F(LocalImageFiles, StoreAndReadBack) {
  auto stored = lia::store_worker(data_url("image/png", png_bytes()), std::string("image/png"), path());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->content_type, "image/png");
  EXPECT_EQ(stored->size_bytes, 16u);
  EXPECT_EQ(stored->sha256, lia::sha256_hex(png_bytes()));
  auto read = lia::read_worker(dir_.path(), kScope, kId);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, data_url("image/png", png_bytes()));
  // Nothing but the image is left in the account folder.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(path().parent_path())) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 1u);
}

TEST_F(LocalImageFiles, SameBytesAgainSucceedOtherBytesNeverReplace) {
  ASSERT_TRUE(lia::store_worker(data_url("image/png", png_bytes()), std::nullopt, path()));
  EXPECT_TRUE(lia::store_worker(data_url("image/png", png_bytes()), std::nullopt, path()));
  EXPECT_EQ(error_of(lia::store_worker(data_url("image/png", png_bytes(20)), std::nullopt, path())), lia::kNoReplace);
  auto read = lia::read_image_file(path(), lia::kMaxImageBytes);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, png_bytes());
}

TEST_F(LocalImageFiles, MissingFolderAndGrownFiles) {
  auto none = lia::read_worker(dir_.path(), kScope, kId);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  fs::create_directories(path());  // a folder where the image should be
  EXPECT_EQ(error_of(lia::read_image_file(path(), lia::kMaxImageBytes)), lia::kInvalidFile);
  fs::remove(path());
  std::ofstream(path(), std::ios::binary) << std::string(65, 'a');
  EXPECT_EQ(error_of(lia::read_image_file(path(), 64)), lia::kInvalidFile);
  EXPECT_EQ(error_of(lia::read_worker(dir_.path(), kScope, kId)), lia::kUnsupportedType);
}

TEST_F(LocalImageFiles, LinksAreRefused) {
  peers::TempDir elsewhere{"korvel-image-elsewhere"};
  // The account folder is a link to another folder: no write goes through it.
  fs::create_directories(dir_ / "accounts");
  fs::create_directory_symlink(elsewhere.path(), dir_ / "accounts" / kScope);
  EXPECT_EQ(error_of(lia::store_worker(data_url("image/png", png_bytes()), std::nullopt, path())), lia::kLinkedFolder);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  fs::remove(dir_ / "accounts" / kScope);
  // The image file is a link to a file outside the store: it is neither read nor overwritten.
  fs::create_directories(path().parent_path());
  const fs::path outside = elsewhere / "secret.png";
  { std::ofstream(outside, std::ios::binary).write(reinterpret_cast<const char*>(png_bytes().data()), 16); }
  fs::create_symlink(outside, path());
  EXPECT_EQ(error_of(lia::read_worker(dir_.path(), kScope, kId)), lia::kInvalidFile);
  EXPECT_EQ(error_of(lia::store_worker(data_url("image/png", png_bytes(30)), std::nullopt, path())), lia::kInvalidFile);
  EXPECT_EQ(fs::file_size(outside), 16u);
}

TEST_F(LocalImageFiles, ReplacingWriteForIdentityFiles) {
  const fs::path file = dir_ / "identities" / "x";
  const std::string a = "first", b = "second";
  ASSERT_TRUE(lia::write_image_file(file, std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()), false));
  ASSERT_TRUE(lia::write_image_file(file, std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()), false));
  EXPECT_EQ(fs::file_size(file), b.size());
  EXPECT_EQ(error_of(lia::write_image_file("x", {}, false)), lia::kInvalidPath);
}

}  // namespace image_store_test
