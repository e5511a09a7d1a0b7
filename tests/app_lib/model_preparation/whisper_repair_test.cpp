#include "app_lib/dictation_models/whisper_assets.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/async/clock.hpp"
#include "app_lib/model_preparation/asset_fixture.hpp"
#include "app_lib/shared/model_assets/digest.hpp"
#include "peers/asset_server.hpp"
#include "peers/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ma = app_lib::shared::model_assets;
namespace dm = app_lib::dictation_models;
using Mode = peers::AssetServer::Mode;

class WhisperRepair : public testing::Test {
 protected:
  WhisperRepair() {
    context_.clock = &clock_;
    context_.emit = [this](std::string_view event, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::string(event) + " " + payload.dump());
    };
    files_ = {server_.pin("whisper/encoder.onnx", std::string(100, 'e')),
              server_.pin("whisper/decoder.onnx", std::string(200, 'd'))};
  }
  fs::path folder() const { return dir_.path() / "repair"; }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  peers::TempDir dir_;
  peers::AssetServer server_;
  base::async::ManualClock clock_;
  dm::RepairContext context_;
  std::vector<ma::Asset> files_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(WhisperRepair, DownloadsWhatFailsStagesSmallFilesAndReportsProgress) {
  // Staged from the resources: the configuration, never the weights.
  const fs::path shipped = dir_.path() / "resources";
  asset_fixture::write_file(shipped / "whisper" / "config.json", "{}");
  asset_fixture::write_file(shipped / "whisper" / "encoder.onnx", "stale");
  context_.staging_source = shipped;
  // A damaged file of the right size is fetched again; a left-over partial file is replaced.
  asset_fixture::write_file(folder() / "whisper" / "decoder.onnx", std::string(200, 'x'));
  asset_fixture::write_file(folder() / "whisper" / "encoder.partial", "old");

  ASSERT_EQ(dm::repair_whisper_into(folder(), files_, context_), (std::expected<void, std::string>{}));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"(whisper-assets-progress {"downloaded_bytes":100,"total_bytes":300,"file_index":1,"file_count":2})",
                          R"(whisper-assets-progress {"downloaded_bytes":300,"total_bytes":300,"file_index":2,"file_count":2})"}));
  EXPECT_EQ(asset_fixture::read_all(folder() / "whisper" / "decoder.onnx"), std::string(200, 'd'));
  EXPECT_EQ(asset_fixture::read_all(folder() / "whisper" / "config.json"), "{}");
  EXPECT_EQ(asset_fixture::read_all(folder() / ".complete"), "1");
  EXPECT_FALSE(fs::exists(folder() / "whisper" / "encoder.partial"));
  EXPECT_EQ(app_lib::dictation_catalogue::whisper_folder(), folder());

  // The repaired folder is trusted by its stamps: the next status hashes nothing.
  const auto hashed = ma::hashed_bytes();
  const auto status = dm::whisper_status_of(files_, {dir_.path() / "elsewhere", folder()}, folder());
  EXPECT_EQ(status, (dm::WhisperStatus{0, 300, true}));
  EXPECT_EQ(ma::hashed_bytes(), hashed);

  // Everything in place: a second repair downloads nothing.
  const auto requests = server_.requests();
  ASSERT_TRUE(dm::repair_whisper_into(folder(), files_, context_));
  EXPECT_EQ(server_.requests(), requests);
}

TEST_F(WhisperRepair, AFileChangedSinceItVerifiedIsHashedAgainAndCountsAsMissing) {
  ASSERT_TRUE(dm::repair_whisper_into(folder(), files_, context_));
  asset_fixture::write_file(folder() / "whisper" / "encoder.onnx", std::string(100, 'z'));
  const auto status = dm::whisper_status_of(files_, {folder()}, folder());
  EXPECT_EQ(status, (dm::WhisperStatus{100, 300, false}));
  EXPECT_EQ(app_lib::dictation_catalogue::whisper_folder(), std::nullopt);
}

TEST_F(WhisperRepair, ABadAnswerFailsWithItsTextAndLeavesNoPartialFile) {
  struct Case {
    Mode mode;
    std::string text;
  };
  const Case cases[] = {
      {Mode::NotFound, "the download server answered 404 Not Found for one of the voice files"},
      {Mode::WrongBytes, "a downloaded file did not arrive intact"},
      {Mode::ShortBody, "a downloaded file did not arrive intact"},
      // More bytes than pinned: the read stops as soon as the pin is passed.
      {Mode::ExtraByte, "a downloaded file did not arrive intact"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(static_cast<int>(c.mode)));
    fs::remove_all(folder());
    server_.set_mode(c.mode);
    auto result = dm::repair_whisper_into(folder(), files_, context_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
    EXPECT_FALSE(fs::exists(folder() / "whisper" / "encoder.partial"));
    EXPECT_FALSE(fs::exists(folder() / "whisper" / "encoder.onnx"));
    EXPECT_FALSE(fs::exists(folder() / ".complete"));
  }
}

TEST_F(WhisperRepair, AStalledBodyEndsAtTheIdleTimeOutAndTheLockIsReleased) {
  context_.connect_timeout = std::chrono::minutes(10);
  context_.idle_timeout = std::chrono::minutes(1);
  server_.set_mode(Mode::Stall);
  std::mutex repair_lock;
  auto done = std::async(std::launch::async, [&] {
    std::lock_guard lock(repair_lock);
    return dm::repair_whisper_into(folder(), files_, context_);
  });
  server_.wait_for_stall();
  const auto bound = std::chrono::steady_clock::now() + peers::kWaitTimeout;
  while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    ASSERT_LT(std::chrono::steady_clock::now(), bound) << "the stalled download never ended";
    if (clock_.sleepers() > 0) clock_.advance(context_.idle_timeout);
  }
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("the download was interrupted: ")) << result.error();
  EXPECT_FALSE(fs::exists(folder() / "whisper" / "encoder.partial"));
  EXPECT_TRUE(repair_lock.try_lock());
  repair_lock.unlock();
  server_.release_stalls();
}

TEST(WhisperProgress, PayloadKeysComeInTheirOrder) {
  EXPECT_EQ(dm::progress_payload(1, 2, 3, 4).dump(),
            R"({"downloaded_bytes":1,"total_bytes":2,"file_index":3,"file_count":4})");
}

}  // namespace
