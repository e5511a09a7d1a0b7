// Screen recordings: the video size rule, the sample schedule, the recorder on the simulated
// desktop (a real MP4), the saved folders and their checks, and the store's start, stop, limit,
// discard and finish paths.
#include <algorithm>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app_lib/screen_recording.hpp"
#include "app_lib/screen_recording_files.hpp"
#include "app_lib/saved_recording_attachments.hpp"
#include "app_lib/windows_screen_recording.hpp"
#include "app_lib/windows_screen_recording_samples.hpp"
#include "base/json/record.hpp"
#include "base/text/base64.hpp"
#include "peers/temp_dir.hpp"
#include "platform/desktop/simulated.hpp"

namespace {

using namespace app_lib;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace wsr = windows_screen_recording;
using Samples = windows_screen_recording_samples::SampleSchedule;
using screen_recording::ScreenRecordingEvent;

TEST(RecordingSize, SidesAreScaledEvenAndAtLeastTwo) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  for (auto [w, h, expected] : std::vector<std::tuple<int, int, Size>>{{2560, 1440, {1920, 1080}},
                                                                       {3440, 1440, {1920, 804}},
                                                                       {1366, 768, {1366, 768}},
                                                                       {1365, 767, {1364, 766}},
                                                                       {1, 1, {2, 2}},
                                                                       {0, 0, {2, 2}},
                                                                       {1920, 3, {1920, 2}}}) {
    EXPECT_EQ(wsr::recording_size(w, h), expected) << w << "x" << h;
  }
}

std::vector<std::uint64_t> times(const std::vector<Samples::Sample>& samples) {
  std::vector<std::uint64_t> out;
  for (const auto& s : samples) out.push_back(s.t_ms);
  return out;
}

TEST(RecordingSamples, ThinningKeepsThemSpreadAndTheLastFrameCloses) {
  Samples every40;
  std::uint64_t last = 0;
  for (std::uint64_t t = 0; t < 20'000; t += 40) {
    if (every40.due(t)) every40.add_sample(t, "s");
    last = t;
  }
  EXPECT_EQ(times(every40.samples()), (std::vector<std::uint64_t>{0, 6400, 12800, 19200}));
  EXPECT_EQ(times(std::move(every40).final_samples(last, "end")), (std::vector<std::uint64_t>{0, 6400, 12800, 19200, 19960}));

  Samples six;
  for (std::uint64_t t : {0, 200, 400, 600, 800, 1000}) six.add_sample(t, "s");
  EXPECT_EQ(times(std::move(six).final_samples(1100, "end")), (std::vector<std::uint64_t>{0, 200, 400, 600, 800, 1100}));
  Samples one;
  one.add_sample(0, "first");
  auto only = std::move(one).final_samples(0, "again");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].data_url, "again");
}

class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::desktop::Monitor m;
    m.device_name = "sim";
    m.frame = {0, 0, 64, 48};
    desktop.set_monitors({m});
  }
  std::expected<wsr::RecordingOutput, std::string> record(std::uint64_t max_ms, std::vector<std::string>* announced = nullptr) {
    wsr::RecordingRequest request{"clip", dir / "recording.mp4", max_ms, windows_displays::display_id_for("sim")};
    return wsr::record_display(desktop, request, stop, [announced](const std::string& clip) {
      if (announced) announced->push_back(clip);
    });
  }
  platform::desktop::Simulated desktop;
  peers::TempDir dir{"korvel-recorder"};
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(Recorder, StopsAtTheCapAndWritesAVideo) {
  std::vector<std::string> announced;
  auto output = record(60'000, &announced);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->duration_ms, 20'000u);
  EXPECT_EQ(announced, (std::vector<std::string>{"clip"}));
  ASSERT_GE(output->frames.size(), 2u);
  EXPECT_LE(output->frames.size(), 6u);
  EXPECT_EQ(output->frames.front().t_ms, 0u);
  EXPECT_TRUE(output->frames.front().data_url.starts_with("data:image/jpeg;base64,/9j/"));
  std::ifstream file(dir / "recording.mp4", std::ios::binary);
  char head[8] = {};
  file.read(head, 8);
  EXPECT_EQ(std::string(head + 4, 4), "ftyp");
}

TEST_F(Recorder, AStopRightAfterTheFirstFrameGivesOneSample) {
  desktop.at(1ms, [this](platform::desktop::Simulated&) { stop->store(true); });
  auto output = record(20'000);
  ASSERT_TRUE(output) << output.error();
  EXPECT_GE(output->duration_ms, 1u);
  ASSERT_EQ(output->frames.size(), 1u);
  EXPECT_EQ(output->frames[0].t_ms, 0u);
}

TEST_F(Recorder, RefusalsAndEndings) {
  EXPECT_EQ(record(0).error(), wsr::kEndedBeforeCapture);
  stop->store(true);
  EXPECT_EQ(record(1000).error(), wsr::kEndedBeforeCapture);
  stop->store(false);
  desktop.set_input_desktop_available(false);
  EXPECT_EQ(record(1000).error(), wsr::kScreenLocked);
  desktop.set_input_desktop_available(true);
  desktop.at(700ms, [](platform::desktop::Simulated& d) {
    platform::desktop::Monitor m;
    m.device_name = "sim";
    m.frame = {0, 0, 80, 48};
    d.set_monitors({m});
  });
  EXPECT_EQ(record(5000).error(), wsr::kDisplayChanged);
  EXPECT_LE(desktop.elapsed(), 1300ms);  // seen at the next check, half a second apart
  desktop.set_monitors({});
  EXPECT_EQ(record(1000).error(), wsr::kDisplayGone);
}

// ---- saved folders ----

// The start of an MP4 file: an "ftyp" box of `box` bytes, padded to `size` bytes.
std::string mp4_bytes(std::size_t size, char box = 0x20) {
  std::string out("\0\0\0", 3);
  out += box;
  out += "ftypisom";
  out.resize(size, 'x');
  return out;
}

std::string jpeg_url() {
  return "data:image/jpeg;base64," + base::text::base64_encode(std::string_view("\xFF\xD8\xFF\xE0 jpeg", 9));
}

ScreenRecordingEvent starting_event() {
  ScreenRecordingEvent e;
  e.phase = "starting";
  e.attention_session_id = "attention-1";
  e.clip_id = "clip-1";
  e.display_id = 7;
  e.screen.display_id = 7;
  e.started_ms = 1500;
  return e;
}

class SavedRecordings : public ::testing::Test {
 protected:
  void TearDown() override { screen_recording_files::clear_saved_recordings_for_tests(); }
  screen_recording_files::RecordingDestination destination(std::string clip, std::string mp4 = mp4_bytes(40)) {
    std::tm stamp{};
    stamp.tm_year = 126;
    stamp.tm_mon = 11;
    stamp.tm_mday = 19;
    stamp.tm_hour = 4;
    auto d = screen_recording_files::create_destination(dir.path() / "Recordings", clip, stamp);
    EXPECT_TRUE(d) << d.error();
    std::ofstream(d->working_folder / "recording.mp4", std::ios::binary) << mp4;
    return std::move(*d);
  }
  std::size_t entries() {
    std::error_code ec;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.path() / "Recordings", ec), fs::directory_iterator()));
  }
  peers::TempDir dir{"korvel-recordings"};
};

TEST_F(SavedRecordings, ACompleteRecordingIsPublishedWithItsManifest) {
  wsr::RecordingOutput output{{{jpeg_url(), std::nullopt, 0}, {jpeg_url(), std::nullopt, 900}}, 1000};
  auto saved = screen_recording_files::finalize_recording(destination("clip-1"), starting_event(), output);
  ASSERT_TRUE(saved) << saved.error();
  const fs::path folder = dir.path() / "Recordings" / "Korvel-20261219-040000-clip-1";
  EXPECT_EQ(saved->phase, "ready");
  EXPECT_EQ(saved->path, (folder / "recording.mp4").string());
  EXPECT_EQ(saved->frames[1].path, (folder / "frames" / "frame-02.jpg").string());
  EXPECT_EQ(entries(), 1u);
  std::ifstream in(folder / "manifest.json");
  std::string manifest((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(manifest.starts_with("{\n  \"attentionSessionId\": \"attention-1\",\n  \"clipId\": \"clip-1\",")) << manifest;
  EXPECT_NE(manifest.find("\"frames\": [\n    {\n      \"path\": \"" + (folder / "frames" / "frame-01.jpg").string() +
                          "\",\n      \"tMs\": 0\n    },"),
            std::string::npos)
      << manifest;
  EXPECT_TRUE(manifest.ends_with("\"startedMs\": 1500,\n  \"version\": 1\n}")) << manifest;
  EXPECT_EQ(screen_recording_files::saved_recording_path("clip-1"), folder / "recording.mp4");
  auto attachment = saved_recording_attachments::read_saved_screen_recording("clip-1");
  ASSERT_TRUE(attachment) << attachment.error();
  EXPECT_EQ((*attachment)["name"], "recording.mp4");
  EXPECT_EQ((*attachment)["contentType"], "video/mp4");
  EXPECT_EQ(saved_recording_attachments::read_saved_screen_recording("other").error(),
            saved_recording_attachments::kUnavailable);
}

TEST_F(SavedRecordings, EveryRefusalLeavesNoFolder) {
  const std::string big(2'097'152, 'A');
  struct Case {
    wsr::RecordingOutput output;
    std::string mp4;
    std::string error;
  };
  const std::string good_mp4 = mp4_bytes(40);
  const wsr::RecordingFrame ok{jpeg_url(), std::nullopt, 0};
  std::vector<Case> cases = {
      {{{}, 1000}, good_mp4, std::string(screen_recording_files::kInvalidOutput)},
      {{std::vector<wsr::RecordingFrame>(7, ok), 1000}, good_mp4, std::string(screen_recording_files::kInvalidOutput)},
      {{{ok}, 0}, good_mp4, std::string(screen_recording_files::kInvalidOutput)},
      {{{ok}, 21'001}, good_mp4, std::string(screen_recording_files::kInvalidOutput)},
      {{{ok}, 1000}, good_mp4.substr(0, 31), std::string(screen_recording_files::kNotPlayable)},
      {{{ok}, 1000}, mp4_bytes(32, 15), std::string(screen_recording_files::kNotMp4)},
      {{{ok}, 1000}, std::string(32, 'x'), std::string(screen_recording_files::kNotMp4)},
      {{{{"data:image/png;base64,iVBO", std::nullopt, 0}}, 1000}, good_mp4, std::string(screen_recording_files::kNotJpeg)},
      {{{{"data:image/jpeg;base64," + big + "AAAA", std::nullopt, 0}}, 1000}, good_mp4,
       std::string(screen_recording_files::kOverBudget)},
      {{{{jpeg_url(), std::nullopt, 1001}}, 1000}, good_mp4, std::string(screen_recording_files::kOverBudget)},
      {{{{"data:image/jpeg;base64,AAAA", std::nullopt, 0}}, 1000}, good_mp4, std::string(screen_recording_files::kBadJpeg)},
  };
  int n = 0;
  for (auto& c : cases) {
    auto saved = screen_recording_files::finalize_recording(destination("c" + std::to_string(n++), c.mp4),
                                                            starting_event(), c.output);
    ASSERT_FALSE(saved) << c.error;
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(entries(), 0u) << c.error;
  }
  // Exactly at the limits: 21,000 ms and a sample of 2,097,152 characters pass the checks.
  auto limit = screen_recording_files::finalize_recording(
      destination("limit", good_mp4), starting_event(),
      {{{"data:image/jpeg;base64," + base::text::base64_encode(std::string("\xFF\xD8") + std::string(1'572'862, 'j')),
         std::nullopt, 21'000}},
       21'000});
  EXPECT_TRUE(limit) << limit.error();
}

TEST_F(SavedRecordings, TheRegistryKeepsTheNewest256) {
  for (int i = 0; i < 257; ++i) screen_recording_files::remember_saved_recording("c" + std::to_string(i), "/x.mp4");
  EXPECT_FALSE(screen_recording_files::saved_recording_path("c0"));
  EXPECT_TRUE(screen_recording_files::saved_recording_path("c1"));
  EXPECT_TRUE(screen_recording_files::saved_recording_path("c256"));
}

// ---- the store ----

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::desktop::Monitor m;
    m.device_name = "sim";
    m.frame = {0, 0, 64, 48};
    desktop->set_monitors({m});
    desktop->set_cursor(platform::desktop::Point{10, 10});
    screen_recording::reset_for_tests();
    screen_recording::Environment env;
    env.desktop = desktop;
    env.emit = [this](const ScreenRecordingEvent& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    };
    env.recordings_folder = [this]() -> std::expected<fs::path, std::string> { return dir.path(); };
    env.spawn = [this](std::function<void()> body) {
      std::lock_guard lock(mutex);
      threads.emplace_back(std::move(body));
    };
    env.record = [this](platform::desktop::Desktop&, wsr::RecordingRequest request,
                        const std::shared_ptr<std::atomic<bool>>& stop,
                        const wsr::Announce& announce) -> std::expected<wsr::RecordingOutput, std::string> {
      announce(request.clip_id);
      while (!stop->load()) std::this_thread::sleep_for(1ms);
      if (fail_recording) return std::unexpected(std::string("Could not start the MP4 encoder: none"));
      std::ofstream(request.output_path, std::ios::binary) << mp4_bytes(52);
      return wsr::RecordingOutput{{{jpeg_url(), std::nullopt, 0}}, 500};
    };
    screen_recording::set_environment(env);
  }
  void TearDown() override {
    for (auto& s : screen_recording::sessions()) s->stop_requested->store(true);
    join();
    screen_recording::reset_for_tests();
    screen_recording_files::clear_saved_recordings_for_tests();
  }
  void join() {
    for (;;) {
      std::vector<std::thread> running;
      {
        std::lock_guard lock(mutex);
        running.swap(threads);
      }
      if (running.empty()) return;
      for (auto& t : running) t.join();
    }
  }
  void wait_for(const std::string& phase) {
    for (int i = 0; i < 5000; ++i) {
      auto seen = phases();
      if (std::ranges::find(seen, phase) != seen.end()) return;
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "no " << phase << " event";
  }
  std::vector<std::string> phases() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.phase);
    return out;
  }
  std::shared_ptr<platform::desktop::Simulated> desktop = std::make_shared<platform::desktop::Simulated>();
  peers::TempDir dir{"korvel-store"};
  std::mutex mutex;
  std::vector<ScreenRecordingEvent> events;
  std::vector<std::thread> threads;
  std::atomic<bool> fail_recording{false};
};

TEST_F(Store, NoContextOrPointerElsewhereTakesNothing) {
  EXPECT_FALSE(screen_recording::start_recording());
  screen_recording::set_recording_context("attention-1", std::chrono::steady_clock::now());
  desktop->set_cursor(platform::desktop::Point{500, 500});
  EXPECT_FALSE(screen_recording::start_recording());
  EXPECT_TRUE(phases().empty());
  EXPECT_FALSE(screen_recording::hold_active());
}

TEST_F(Store, AKeyHoldRecordsOnceAndFinishHandsItOutOnce) {
  screen_recording::set_recording_context("attention-1", std::chrono::steady_clock::now());
  ASSERT_TRUE(screen_recording::start_recording());
  EXPECT_TRUE(screen_recording::start_recording());  // a second press during the hold starts nothing
  EXPECT_EQ(screen_recording::sessions().size(), 1u);
  wait_for("recording");
  EXPECT_TRUE(screen_recording::stop_active_recording());
  auto sessions = screen_recording::sessions_to_finish({"attention-1"});
  auto collected = screen_recording::collect_finished(sessions, 30s);
  ASSERT_TRUE(collected) << collected.error();
  ASSERT_EQ(collected->size(), 1u);
  EXPECT_EQ((*collected)[0].phase, "ready");
  EXPECT_EQ((*collected)[0].duration_ms, 500u);
  ASSERT_TRUE((*collected)[0].path);
  EXPECT_TRUE(fs::exists(*(*collected)[0].path));
  join();
  EXPECT_EQ(phases(), (std::vector<std::string>{"starting", "recording", "processing", "ready"}));
  EXPECT_TRUE(screen_recording::sessions().empty());
  EXPECT_TRUE(screen_recording::collect_finished(screen_recording::sessions_to_finish({"attention-1"}), 1s)->empty());
  auto json = screen_recording::to_json((*collected)[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"phase", "attentionSessionId", "clipId", "displayId", "startedMs", "screen",
                                            "durationMs", "path", "frames"}));
}

TEST_F(Store, AFailedRecordingIsAnErrorItemAndLeavesNoFolder) {
  fail_recording = true;
  screen_recording::set_recording_context("attention-1", std::chrono::steady_clock::now());
  ASSERT_TRUE(screen_recording::start_recording());
  screen_recording::stop_active_recording();
  auto collected = screen_recording::collect_finished(screen_recording::sessions_to_finish({"attention-1"}), 30s);
  ASSERT_TRUE(collected);
  ASSERT_EQ(collected->size(), 1u);
  EXPECT_EQ((*collected)[0].phase, "error");
  EXPECT_EQ((*collected)[0].error, "Could not start the MP4 encoder: none");
  EXPECT_FALSE((*collected)[0].path);
  EXPECT_FALSE((*collected)[0].duration_ms);
  join();
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(Store, TheNinthRecordingIsRefusedAndDiscardedOnesDoNotCount) {
  screen_recording::set_recording_context("attention-1", std::chrono::steady_clock::now());
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(screen_recording::start_recording());
    screen_recording::stop_active_recording();
  }
  ASSERT_TRUE(screen_recording::start_recording());
  screen_recording::stop_active_recording();
  {
    // The earlier recordings' own events come from their threads and may follow the refusal.
    std::lock_guard lock(mutex);
    auto refusal = std::find_if(events.rbegin(), events.rend(), [](const auto& e) { return e.phase == "error"; });
    ASSERT_NE(refusal, events.rend());
    EXPECT_EQ(refusal->error, screen_recording::kMaxRecordings);
  }
  EXPECT_EQ(screen_recording::sessions().size(), 8u);
  ASSERT_TRUE(screen_recording::discard_recordings({screen_recording::sessions()[0]->event.clip_id, "unknown"}));
  join();
  ASSERT_TRUE(screen_recording::start_recording());
  screen_recording::stop_active_recording();
  join();
  EXPECT_EQ(screen_recording::sessions().size(), 8u);
  auto collected = screen_recording::collect_finished(screen_recording::sessions_to_finish({"attention-1"}), 30s);
  ASSERT_TRUE(collected);
  EXPECT_EQ(collected->size(), 8u);  // the discarded one is never listed
  EXPECT_FALSE(screen_recording::discard_recordings(std::vector<std::string>(65, "x")));
  EXPECT_TRUE(screen_recording::discard_recordings(std::vector<std::string>(64, "x")));
}

TEST_F(Store, FinishTimesOutWhileARecordingIsStillBeingSaved) {
  screen_recording::set_recording_context("attention-1", std::chrono::steady_clock::now());
  ASSERT_TRUE(screen_recording::start_recording());
  auto sessions = screen_recording::sessions();
  // The recorder runs until it is stopped: a short wait gives up and leaves it in the store.
  auto result = screen_recording::collect_finished(sessions, 20ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Screen recording is still finalizing; retry sending");
  EXPECT_EQ(screen_recording::sessions().size(), 1u);
  screen_recording::stop_active_recording();
  auto later = screen_recording::collect_finished(screen_recording::sessions_to_finish({"attention-1"}), 30s);
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->size(), 1u);
}

TEST_F(Store, AContextChangeStopsTheActiveRecording) {
  std::vector<std::string> stopped;
  screen_recording::set_recording_context("attention-1", std::chrono::steady_clock::now());
  ASSERT_TRUE(screen_recording::start_recording());
  auto session = screen_recording::sessions()[0];
  screen_recording::set_recording_context("attention-2", std::chrono::steady_clock::now());
  EXPECT_TRUE(session->stop_requested->load());
  EXPECT_FALSE(screen_recording::recording_active());
  join();
  EXPECT_EQ(screen_recording::sessions().size(), 1u);  // finished, but younger than 120 s
}

}  // namespace

namespace {

TEST(ScreenRecordingReference, ListsReadWithEveryKeyRequired) {
  using screen_recording_files::ScreenRecording;
  auto list = base::json::read_text<std::vector<ScreenRecording>>(
      R"([{"clip_id":"c","attention_session_id":"a","original_path":"/r.mp4","started_ms":5,"duration_ms":900,"x":1}])");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, (std::vector<ScreenRecording>{{"c", "a", "/r.mp4", 5, 900}}));
  auto missing = base::json::read_text<ScreenRecording>(
      R"({"clip_id":"c","attention_session_id":"a","original_path":"/r.mp4","started_ms":5})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `duration_ms`"), std::string::npos) << missing.error();
  base::json::Ordered out;
  json_write(out, (*list)[0]);
  EXPECT_EQ(out.dump(), R"({"clip_id":"c","attention_session_id":"a","original_path":"/r.mp4","started_ms":5,"duration_ms":900})");
}

}  // namespace
