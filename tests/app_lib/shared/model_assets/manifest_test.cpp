#include "app_lib/shared/model_assets/manifest.hpp"

#include <gtest/gtest.h>

#include "app_lib/model_preparation/asset_fixture.hpp"
#include "peers/temp_dir.hpp"

namespace {

namespace ma = app_lib::shared::model_assets;
using asset_fixture::manifest_of;
using asset_fixture::pin;

constexpr std::string_view kManifestBase = ma::kDefaultAssetBaseUrl;
const std::string kDigest(64, 'a');

ma::Asset sized(std::string path, std::uint64_t bytes) {
  return ma::Asset{std::move(path), ma::asset_url(kManifestBase, kDigest), kDigest, bytes};
}

std::string check(const ma::Manifest& m) {
  auto r = ma::validate_manifest(m, kManifestBase);
  return r ? "ok" : r.error();
}

TEST(ManifestRules, CountsVersionAndSizes) {
  std::vector<ma::Asset> many;
  for (int i = 0; i < 257; ++i) many.push_back(sized("f" + std::to_string(i), 1));
  auto m256 = manifest_of({many.begin(), many.begin() + 256});
  EXPECT_EQ(check(m256), "ok");
  EXPECT_EQ(check(manifest_of(many)), "Unsupported model manifest");
  EXPECT_EQ(check(manifest_of({})), "Unsupported model manifest");
  auto v2 = manifest_of({sized("a", 1)});
  v2.version = 2;
  EXPECT_EQ(check(v2), "Unsupported model manifest");

  EXPECT_EQ(check(manifest_of({sized("a", 2'147'483'648ULL)})), "ok");
  EXPECT_EQ(check(manifest_of({sized("a", 2'147'483'649ULL)})), "Invalid pinned model file");
  EXPECT_EQ(check(manifest_of({sized("a", 0)})), "Invalid pinned model file");
  EXPECT_EQ(check(manifest_of({sized("a", 2'147'483'648ULL), sized("b", 2'147'483'648ULL)})), "ok");
  EXPECT_EQ(check(manifest_of({sized("a", 2'147'483'648ULL), sized("b", 2'147'483'648ULL), sized("c", 1)})),
            "Invalid model manifest size");
  auto off = manifest_of({sized("a", 5)});
  off.totalBytes = 6;
  EXPECT_EQ(check(off), "Invalid model manifest size");
}

TEST(ManifestRules, PathsDigestsAndAddresses) {
  for (const char* bad : {"", "a//b", "/a", "a/", ".", "a/../b", "a/./b", "a\\b", "c:x", "a b", "ü"}) {
    EXPECT_EQ(check(manifest_of({sized(bad, 1)})), "Invalid pinned model file") << bad;
  }
  for (const char* good : {"onnx/model.onnx", "voices/eve.safetensors", "a-b_c.d/e"}) {
    EXPECT_EQ(check(manifest_of({sized(good, 1)})), "ok") << good;
  }
  EXPECT_EQ(check(manifest_of({sized("a", 1), sized("a", 1)})), "Invalid pinned model file");

  auto upper = sized("a", 1);
  upper.sha256 = std::string(64, 'A');
  upper.url = ma::asset_url(kManifestBase, upper.sha256);
  EXPECT_EQ(check(manifest_of({upper})), "Invalid pinned model file");
  auto other = sized("a", 1);
  other.url = ma::asset_url(kManifestBase, std::string(64, 'b'));
  EXPECT_EQ(check(manifest_of({other})), "Invalid pinned model file");
  auto host = sized("a", 1);
  host.url = ma::asset_url("https://elsewhere.example", kDigest);
  EXPECT_EQ(check(manifest_of({host})), "Invalid pinned model file");
  EXPECT_EQ(ma::validate_manifest(manifest_of({host}), "https://elsewhere.example").has_value(), true);
}

TEST(ManifestFile, ReadsWithinTheLimitAndReportsFailures) {
  peers::TempDir dir;
  const std::string text = ma::manifest_text(manifest_of({pin("a.bin", "x")}));
  auto padded = text + std::string(ma::kMaxManifestTextBytes - text.size(), ' ');
  asset_fixture::write_file(dir / "exact.json", padded);
  EXPECT_TRUE(ma::read_manifest(dir / "exact.json", kManifestBase).has_value());
  asset_fixture::write_file(dir / "over.json", padded + " ");
  EXPECT_EQ(ma::read_manifest(dir / "over.json", kManifestBase).error(), "Model metadata is too large");
  EXPECT_EQ(ma::read_manifest(dir / "missing.json", kManifestBase).error(),
            "Could not read model metadata: No such file or directory");
  EXPECT_EQ(ma::parse_manifest("[]", kManifestBase).error(),
            "Invalid model metadata: invalid length 0, expected struct Manifest with 3 elements at line 1 column 2");
  EXPECT_EQ(ma::parse_manifest(R"({"version":1,"totalBytes":1,"files":[{"path":"a"}]})", kManifestBase).error(),
            "Invalid model metadata: missing field `url` at line 1 column 49");
  EXPECT_EQ(ma::parse_manifest(R"({"version":2,"totalBytes":1,"files":[]})", kManifestBase).error(),
            "Unsupported model manifest");
}

TEST(ManifestFingerprint, IsTheDigestOfTheCompactTextInFieldOrder) {
  const std::string digest(64, 'c');
  const std::string url = ma::asset_url(kManifestBase, digest);
  const std::string spaced = "{ \"files\": [ {\"bytes\": 3, \"sha256\": \"" + digest + "\", \"url\": \"" + url +
                             "\", \"path\": \"m/a.onnx\"} ], \"totalBytes\": 3, \"version\": 1, \"extra\": true }";
  auto m = ma::parse_manifest(spaced, kManifestBase);
  ASSERT_TRUE(m) << m.error();
  const std::string compact = R"({"version":1,"totalBytes":3,"files":[{"path":"m/a.onnx","url":")" + url +
                              R"(","sha256":")" + digest + R"(","bytes":3}]})";
  EXPECT_EQ(ma::manifest_text(*m), compact);
  EXPECT_EQ(ma::manifest_fingerprint(*m), ma::sha256_hex(compact));
  EXPECT_EQ(ma::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace

namespace {

// What a manifest text is refused with (or "ok").
std::string read_text(std::string_view text) {
  auto r = ma::parse_manifest(text, kManifestBase);
  return r ? "ok" : r.error();
}

TEST(ManifestReader, IsStrictAboutKeysFormsAndNumbers) {
  const std::string url = ma::asset_url(kManifestBase, kDigest);
  auto file = [&](std::string bytes, std::string digest = std::string(64, 'a')) {
    return R"({"path":"a.bin","url":")" + ma::asset_url(kManifestBase, digest) + R"(","sha256":")" + digest +
           R"(","bytes":)" + bytes + "}";
  };
  // The three-element array form reads like the object.
  EXPECT_EQ(read_text("[1,3,[" + file("3") + "]]"), "ok");
  EXPECT_EQ(read_text(R"(  {"comment":"x","files":[)" + file("3") + R"(],"totalBytes":3,"version":1} )"), "ok");
  EXPECT_TRUE(read_text("[1,3]").starts_with("Invalid model metadata: invalid length 2, expected struct Manifest"));
  EXPECT_TRUE(read_text(R"({"version":1,"version":1,"totalBytes":3,"files":[)" + file("3") + "]}")
                  .starts_with("Invalid model metadata: duplicate field `version`"));
  EXPECT_TRUE(read_text(R"({"version":1,"files":[)" + file("3") + "]}")
                  .starts_with("Invalid model metadata: missing field `totalBytes`"));
  EXPECT_TRUE(read_text(R"({"version":1,"totalBytes":3,"files":[)" + file("-3") + "]}")
                  .starts_with("Invalid model metadata: invalid value: integer `-3`"));
  EXPECT_TRUE(read_text(R"({"version":1,"totalBytes":3,"files":[)" + file("18446744073709551616") + "]}")
                  .starts_with("Invalid model metadata: "));
  EXPECT_TRUE(read_text(R"({"version":4294967296,"totalBytes":3,"files":[)" + file("3") + "]}")
                  .starts_with("Invalid model metadata: invalid value: integer `4294967296`, expected u32"));
  EXPECT_EQ(read_text(R"({"version":1,"totalBytes":3,"files":[)" + file("3", std::string(63, 'a') + "g") + "]}"),
            "Invalid pinned model file");
  EXPECT_EQ(read_text(R"({"version":1,"totalBytes":3000000000,"files":[)" + file("3000000000") + "]}"),
            "Invalid pinned model file");
  EXPECT_TRUE(read_text(R"({"version":1,"totalBytes":3,"files":[)" + file("3") + "]} x")
                  .starts_with("Invalid model metadata: trailing characters"));
  EXPECT_TRUE(read_text(std::string(200, '[') + std::string(200, ']')).starts_with("Invalid model metadata: "));
  (void)url;
}

}  // namespace
