#include "app_lib/desktop_consent/input_consent.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

namespace consent = app_lib::desktop_consent;
namespace fs = std::filesystem;

TEST(InputConsent, ReaderAcceptsTheRecordForms) {
  const std::pair<const char*, std::optional<consent::InputConsent>> cases[] = {
      {R"({"granted":true,"decided_at":12,"version":3})", consent::InputConsent{true, 12, 3}},
      {R"({"version":7,"other":[1,{"x":2}],"decided_at":0,"granted":false})", consent::InputConsent{false, 0, 7}},
      {"[true, 12, 3]", consent::InputConsent{true, 12, 3}},
      {"\n\t {\"granted\":true,\"decided_at\":1,\"version\":3}\r\n ", consent::InputConsent{true, 1, 3}},
      {"[true, 12]", std::nullopt},
      {"[true, 12, 3, 4]", std::nullopt},
      {R"({"granted":true,"version":3})", std::nullopt},
      {R"({"granted":true,"decided_at":-1,"version":3})", std::nullopt},
      {R"({"granted":true,"decided_at":1.5,"version":3})", std::nullopt},
      {R"({"granted":true,"decided_at":"1","version":3})", std::nullopt},
      {R"({"granted":true,"decided_at":null,"version":3})", std::nullopt},
      {R"({"granted":1,"decided_at":1,"version":3})", std::nullopt},
      {R"({"granted":true,"decided_at":1,"version":4294967296})", std::nullopt},
      {R"({"granted":true,"decided_at":18446744073709551615,"version":4294967295})",
       consent::InputConsent{true, 18446744073709551615ULL, 4294967295U}},
      {R"({"granted":true,"decided_at":18446744073709551616,"version":3})", std::nullopt},
      {R"({"granted":false,"granted":true,"decided_at":1,"version":3})", std::nullopt},
      {R"({"granted":true,"decided_at":1,"version":3}x)", std::nullopt},
      {"\xEF\xBB\xBF{\"granted\":true,\"decided_at\":1,\"version\":3}", std::nullopt},
      {"", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(consent::parse_consent(text), expected) << text;
}

TEST(InputConsent, WrittenLayout) {
  EXPECT_EQ(consent::serialise_consent({true, 1767225600, 3}),
            "{\n  \"granted\": true,\n  \"decided_at\": 1767225600,\n  \"version\": 3\n}");
}

class ConsentFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("korvel-consent-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    folder_ = root_ / "local" / "app";
  }
  void TearDown() override { fs::remove_all(root_); }
  void store(const std::string& text) {
    fs::create_directories(folder_);
    std::ofstream(folder_ / consent::kConsentFileName, std::ios::binary) << text;
  }
  fs::path root_;
  fs::path folder_;
};

TEST_F(ConsentFile, NoFileIsNoDecisionAndTheFolderIsMade) {
  EXPECT_EQ(consent::read_consent_in(folder_), std::nullopt);
  EXPECT_TRUE(fs::is_directory(folder_));
  EXPECT_FALSE(fs::exists(folder_ / consent::kConsentFileName));
}

TEST_F(ConsentFile, OldVersionsAreNoDecision) {
  store(R"({"granted":true,"decided_at":0,"version":2})");
  EXPECT_EQ(consent::read_consent_in(folder_), std::nullopt);
  store(R"({"granted":true,"decided_at":0,"version":7})");
  EXPECT_EQ(consent::read_consent_in(folder_), (consent::InputConsent{true, 0, 7}));
}

TEST_F(ConsentFile, WriteThenReadBothDecisions) {
  ASSERT_TRUE(consent::write_consent_in(folder_, false, 99).has_value());
  EXPECT_EQ(consent::read_consent_in(folder_), (consent::InputConsent{false, 99, 3}));
  ASSERT_TRUE(consent::write_consent_in(folder_, true, 100).has_value());
  std::ifstream in(folder_ / consent::kConsentFileName, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "{\n  \"granted\": true,\n  \"decided_at\": 100,\n  \"version\": 3\n}");
  // Nothing but the file itself is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(ConsentFile, FolderErrors) {
  const std::expected<fs::path, std::string> unknown = std::unexpected(std::string("unknown path"));
  EXPECT_EQ(consent::write_consent_in(unknown, true, 1).error(), "no local app data directory: unknown path");
  std::ofstream(root_.parent_path() / ("korvel-consent-file-" + std::to_string(::getpid()))) << "";
  const fs::path blocked = root_.parent_path() / ("korvel-consent-file-" + std::to_string(::getpid())) / "app";
  const auto result = consent::write_consent_in(blocked, true, 1);
  fs::remove(blocked.parent_path());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("create local app data dir: ")) << result.error();
  EXPECT_EQ(consent::read_consent_in(unknown), std::nullopt);
}

}  // namespace
