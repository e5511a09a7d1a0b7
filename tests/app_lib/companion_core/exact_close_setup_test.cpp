#include "app_lib/companion_core/exact_close_setup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"

namespace app_lib::companion_core::exact_close_setup {
namespace {

namespace fs = std::filesystem;
using base::log::Level;

constexpr std::string_view kDisabled = "Memory checkpoints are disabled for this companion run: ";

class ExactCloseSetupTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir.path() / "data"; }
  std::string disabled_reason(const peers::LogCapture& logs) const {
    for (const auto& r : logs.records())
      if (r.target == kLogTarget && r.level == Level::Warn && r.message.starts_with(kDisabled))
        return r.message.substr(kDisabled.size());
    return "(none)";
  }
  peers::TempDir dir;
};

TEST_F(ExactCloseSetupTest, OneFolderPerAddressAndToken) {
  auto service = setup_memory_checkpoints(data(), "https://api.example.com", "token-1");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->client->api_base(), "https://api.example.com/api/v1");
  EXPECT_TRUE(service->shared_table);
  EXPECT_FALSE(service->worker.stopped());
  const fs::path folder = service->journal->folder();
  EXPECT_EQ(folder.parent_path(), data() / "exact-close-v2");
  EXPECT_EQ(folder.filename().string().size(), 64u);
  EXPECT_EQ(journal_folder(data(), "https://api.example.com/", "token-1").value(), folder);
  EXPECT_NE(journal_folder(data(), "https://api.example.com", "token-2").value(), folder);
  EXPECT_NE(journal_folder(data(), "https://other.example.com", "token-1").value(), folder);
}

TEST_F(ExactCloseSetupTest, EveryFailureLeavesTheRunWithoutCheckpoints) {
  {
    peers::LogCapture logs;
    EXPECT_FALSE(setup_memory_checkpoints(std::unexpected(std::string("no folder")), "https://a.example", "t"));
    EXPECT_TRUE(logs.has(Level::Warn, kLogTarget, "Memory checkpoints have no app-data path: no folder"));
    EXPECT_EQ(logs.records().size(), 1u);
  }
  struct Case {
    std::string address;
    std::string token;
    std::string reason;
  };
  const Case cases[] = {
      {"https://a.example", "", "invalid journal account scope"},
      {"https://a.example", std::string(4097, 't'), "invalid journal account scope"},
      {"http://a.example", "t", "invalid journal account scope"},
  };
  for (const auto& c : cases) {
    peers::LogCapture logs;
    EXPECT_FALSE(setup_memory_checkpoints(data(), c.address, c.token));
    EXPECT_EQ(disabled_reason(logs), c.reason) << c.address;
  }
}

TEST_F(ExactCloseSetupTest, LinksAndFilesInPlaceOfTheFoldersAreRefusedUntouched) {
  fs::create_directories(dir.path() / "real");
  fs::create_directories(data());
  fs::create_directory_symlink(dir.path() / "real", data() / "exact-close-v2");
  {
    peers::LogCapture logs;
    EXPECT_FALSE(setup_memory_checkpoints(data(), "https://a.example", "t"));
    EXPECT_EQ(disabled_reason(logs), "invalid journal path");
    EXPECT_TRUE(fs::is_empty(dir.path() / "real"));
  }
  fs::remove(data() / "exact-close-v2");
  std::ofstream(data() / "exact-close-v2") << "x";
  {
    peers::LogCapture logs;
    EXPECT_FALSE(setup_memory_checkpoints(data(), "https://a.example", "t"));
    EXPECT_EQ(disabled_reason(logs), "journal I/O error: Not a directory");
  }
  fs::remove(data() / "exact-close-v2");
  // The scope folder: a link there is refused as well.
  auto scope = journal_folder(data(), "https://a.example", "t").value();
  fs::remove(scope);
  fs::create_directory_symlink(dir.path() / "real", scope);
  EXPECT_EQ(journal_folder(data(), "https://a.example", "t").error().text(), "invalid journal path");
}

}  // namespace
}  // namespace app_lib::companion_core::exact_close_setup
