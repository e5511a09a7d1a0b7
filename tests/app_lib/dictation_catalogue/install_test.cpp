#include "app_lib/dictation_models/install.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/async/clock.hpp"
#include "app_lib/lib/system_services.hpp"
#include "app_lib/model_preparation/asset_fixture.hpp"
#include "app_lib/shared/model_assets/digest.hpp"
#include "peers/asset_server.hpp"
#include "peers/temp_dir.hpp"

namespace {

namespace dc = app_lib::dictation_catalogue;
namespace di = app_lib::dictation_models::install;
namespace ma = app_lib::shared::model_assets;
namespace fs = std::filesystem;
using Mode = peers::AssetServer::Mode;

struct Progress {
  std::uint64_t downloaded, total, index, count;
  bool operator==(const Progress&) const = default;
};

// Until `done` holds, checking every millisecond; fails loudly at its bound.
template <class F>
void wait_until(F done) {
  for (int i = 0; i < 10'000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(done()) << "the condition did not hold within 10 s";
}

class DictationInstall : public testing::Test {
 protected:
  void SetUp() override {
    const std::string files[] = {"tokens.txt", "sub/decoder.onnx", "encoder.onnx"};
    std::string text = "DICTATION_MODELS=tiny\nDICTATION_BUILTIN=tiny\nDICTATION_TINY_DIR=tiny\n"
                       "DICTATION_TINY_LANGUAGES=*\nDICTATION_TINY_ACCURACY=en:1\n"
                       "DICTATION_TINY_FILES=tokens.txt sub/decoder.onnx encoder.onnx\n";
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string key = "DICTATION_TINY_" + dc::key_form(files[i]);
      server_.pin("tiny/" + files[i], contents_[i]);
      text += key + "_SHA256=" + ma::sha256_hex(contents_[i]) + "\n" + key + "_BYTES=" +
              std::to_string(contents_[i].size()) + "\n";
    }
    auto parsed = dc::parse_catalogue_text(text, server_.base_url());
    ASSERT_TRUE(parsed) << parsed.error();
    entry_ = std::move((*parsed)[0]);
  }

  std::expected<void, std::string> install(base::async::Clock* clock = nullptr) {
    return di::download_model(root(), entry_, [this](auto d, auto t, auto i, auto c) {
      EXPECT_TRUE(app_lib::lib::global_name_list_contains("tiny"));
      std::lock_guard lock(mutex_);
      progress_.push_back({d, t, i, c});
    }, {.clock = clock});
  }
  fs::path root() const { return dir_.path() / "dictation"; }
  fs::path folder() const { return root() / "tiny"; }
  // No temporary file anywhere and no marker.
  void expect_clean_failure() {
    for (const auto& name : asset_fixture::tree(folder())) EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
    EXPECT_FALSE(fs::exists(folder() / ".complete"));
    EXPECT_FALSE(app_lib::lib::global_name_list_contains("tiny"));
  }

  const std::string contents_[3] = {"tok", std::string(300'000, 'd'), std::string(100'000, 'e')};
  peers::AssetServer server_;
  peers::TempDir dir_;
  dc::DictationModelEntry entry_;
  std::mutex mutex_;
  std::vector<Progress> progress_;
};

TEST_F(DictationInstall, DownloadsEveryFileWithProgressThenFindsItComplete) {
  auto r = install();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(dc::model_installed(root(), entry_));
  EXPECT_EQ(asset_fixture::read_all(folder() / "sub/decoder.onnx"), contents_[1]);
  EXPECT_EQ(asset_fixture::tree(folder()), (std::vector<std::string>{".complete", ".model-lock", "encoder.onnx",
                                                                     "sub/decoder.onnx", "tokens.txt"}));
  // Each file within 200 ms reports once, at its end; the count runs across the files.
  EXPECT_EQ(progress_, (std::vector<Progress>{{3, 400'003, 1, 3}, {300'003, 400'003, 2, 3}, {400'003, 400'003, 3, 3}}));
  EXPECT_FALSE(app_lib::lib::global_name_list_contains("tiny"));

  progress_.clear();
  ASSERT_TRUE(install());
  EXPECT_EQ(server_.requests(), 3u);  // nothing fetched again
  EXPECT_TRUE(progress_.empty());
}

TEST_F(DictationInstall, AFolderWithoutItsMarkerIsFetchedAgainInFull) {
  ASSERT_TRUE(install());
  fs::remove(folder() / ".complete");
  ASSERT_TRUE(install());
  EXPECT_EQ(server_.requests(), 6u);
}

TEST_F(DictationInstall, EveryMisbehaviourOfTheServerFailsWithItsText) {
  const std::pair<Mode, std::string_view> cases[] = {
      {Mode::NotFound, "The model server returned an incomplete or unexpected file"},
      {Mode::DeclaredLength, "The model server returned an incomplete or unexpected file"},
      {Mode::WrongBytes, "A model file failed its checksum or size check"},
      {Mode::ShortBody, "A model file failed its checksum or size check"},
      {Mode::ExtraByte, "Model download exceeded its pinned size"},
  };
  for (const auto& [mode, text] : cases) {
    server_.set_mode(mode);
    auto r = install();
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), text);
    expect_clean_failure();
  }
}

TEST_F(DictationInstall, AFailedSecondFileLeavesTheFirstAndNoMarker) {
  server_.set_mode(Mode::Good);
  server_.set_mode(entry_.manifest.files[1], Mode::ExtraByte);
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Model download exceeded its pinned size");
  EXPECT_EQ(server_.requests(), 2u);  // the third file is never asked for
  EXPECT_TRUE(fs::exists(folder() / "tokens.txt"));
  EXPECT_FALSE(fs::exists(folder() / "sub/decoder.onnx"));
  expect_clean_failure();
}

TEST_F(DictationInstall, ASlowDripReportsOnTheClockAsItGoes) {
  base::async::ManualClock clock;
  server_.set_mode(Mode::SlowDrip);
  server_.set_drip(6, [&](std::size_t) { clock.advance(std::chrono::milliseconds(250)); });
  ASSERT_TRUE(install(&clock));
  std::vector<Progress> second;
  for (const auto& p : progress_) {
    if (p.index == 2) second.push_back(p);
  }
  ASSERT_GE(second.size(), 2u);
  EXPECT_LT(second.front().downloaded, 300'003u);  // a report before the file's end
  for (std::size_t i = 1; i < second.size(); ++i) EXPECT_GE(second[i].downloaded, second[i - 1].downloaded);
  EXPECT_EQ(second.back().downloaded, 300'003u);
  EXPECT_EQ(progress_.back(), (Progress{400'003, 400'003, 3, 3}));
}

TEST_F(DictationInstall, AStalledBodyEndsAtTheRequestLimitOnTheClock) {
  base::async::ManualClock clock;
  server_.set_mode(entry_.manifest.files[1], Mode::Stall);
  // The stalled file's answer goes out a second after its request was made on the clock: the
  // open's limit falls at 1800 s, each read of the body's at 1801 s or later, so that time moves
  // only once the response head has been read (a loaded machine may read it late).
  server_.set_stall_hook([&] { clock.advance(std::chrono::seconds(1)); });
  const auto open_limit = base::async::Clock::TimePoint{} + std::chrono::seconds(1800);
  auto running = std::async(std::launch::async, [&] { return install(&clock); });
  server_.wait_for_stall();
  // (Between two reads no limit is pending: once one past the open's was seen, it holds.)
  bool body_read = false;
  wait_until([&] {
    auto next = clock.next_deadline();
    return body_read = body_read || (next && *next > open_limit);
  });
  // Time moves to each pending limit in turn until the install gives up: only a read that waits
  // its whole 1800 s ends it.
  for (int i = 0; i < 2000 && running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i) {
    if (auto deadline = clock.next_deadline()) clock.set(*deadline);
  }
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_GE(clock.now() - base::async::Clock::TimePoint{}, std::chrono::seconds(1800));
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the model server sent nothing for 1800 seconds");
  expect_clean_failure();
  server_.release_stalls();
}

TEST_F(DictationInstall, ALockHeldElsewhereIsWaitedForThirtySeconds) {
  base::async::ManualClock clock;
  auto held = ma::lock_preparation(folder());
  ASSERT_TRUE(held);
  auto running = std::async(std::launch::async, [&] { return install(&clock); });
  wait_until([&] { return clock.sleepers() > 0; });
  clock.advance(std::chrono::seconds(30));
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Another model preparation is still running: lock acquisition failed because the operation would block");
  EXPECT_EQ(server_.requests(), 0u);
}

TEST_F(DictationInstall, ASecondInstallWaitsForTheFirstAndFindsItDone) {
  auto first = std::async(std::launch::async, [&] { return install(); });
  auto second = std::async(std::launch::async, [&] { return install(); });
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  EXPECT_EQ(server_.requests(), 3u);
}

}  // namespace
