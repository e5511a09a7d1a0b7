// The dictation history against its file in a temporary data folder: loading (the interrupted
// mapping, the three-record limit, damaged, newer and huge files), saving (atomic, failures
// leaving all as it was), the change notices, clearing, the images folder, the recordings block,
// the copy command and word fixes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "app_lib/dictation_anywhere/copy.hpp"
#include "app_lib/dictation_anywhere/history.hpp"
#include "app_lib/dictation_anywhere/images.hpp"
#include "app_lib/dictation_anywhere/recordings.hpp"
#include "app_lib/dictation_vocabulary/text_edit.hpp"
#include "base/json/record.hpp"
#include "base/json/text.hpp"
#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"

namespace dictation_anywhere_history_test {

namespace da = app_lib::dictation_anywhere;
namespace fs = std::filesystem;
using da::history::History;
using base::log::Level;

constexpr std::string_view kTarget = "app_lib::dictation_anywhere::history";
constexpr const char* kA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kB = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr const char* kC = "cccccccc-0000-4000-8000-000000000003";
constexpr const char* kD = "dddddddd-0000-4000-8000-000000000004";
constexpr const char* kE = "eeeeeeee-0000-4000-8000-000000000005";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

da::Record record(std::string id, std::uint64_t images = 0) {
  da::Record r;
  r.id = std::move(id);
  r.created_at_ms = 1700000000000;
  r.raw = "hello";
  r.image_count = images;
  return r;
}

std::string record_json(std::string_view id, std::string_view ai = "ok", std::string_view delivery = "pasted") {
  return fmt::format(R"({{"id":"{}","created_at_ms":1,"raw":"r","prompt_names":[],"enhanced":null,"ai":"{}",)"
                     R"("ai_code":null,"delivery":"{}","delivery_code":null,"image_count":0,"screen_recordings":[],)"
                     R"("screen_recording_folder":null}})",
                     id, ai, delivery);
}

class HistoryStore : public ::testing::Test {
 protected:
  HistoryStore() {
    ctx_.resolve_folder = [this]() -> std::expected<fs::path, std::string> {
      if (resolve_error_) return std::unexpected(*resolve_error_);
      ++resolutions_;
      return folder();
    };
    ctx_.notify_changed = [this] { ++events_; };
  }
  fs::path folder() const { return dir_.path() / "data"; }
  fs::path file() const { return folder() / "dictation-history.json"; }
  fs::path image(std::string_view id, int i) const {
    return folder() / "dictation-images" / (std::string(id) + "-" + std::to_string(i) + ".png");
  }

  peers::TempDir dir_;
  peers::LogCapture log_;
  da::history::Context ctx_;
  History history_;
  std::optional<std::string> resolve_error_;
  int resolutions_ = 0;
  int events_ = 0;
};

TEST_F(HistoryStore, NoFileListsEmptyAndCreatesNothing) {
  auto records = history_.list(ctx_);
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty());
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(events_, 0);
}

TEST_F(HistoryStore, AddSavesAllTwelveKeysAndPushesOutTheFourth) {
  for (const char* id : {kA, kB, kC}) ASSERT_TRUE(history_.add(ctx_, record(id, id == kA ? 2 : 0)));
  EXPECT_EQ(events_, 3);
  auto dropped = history_.add(ctx_, record(kD));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, std::vector<std::string>{kA});
  const std::string text = read(file());
  EXPECT_TRUE(text.starts_with(R"([{"id":"dddddddd-0000-4000-8000-000000000004","created_at_ms":1700000000000,"raw":"hello",)"
                               R"("prompt_names":[],"enhanced":null,"ai":"off","ai_code":null,"delivery":"pending",)"
                               R"("delivery_code":null,"image_count":0,"screen_recordings":[],"screen_recording_folder":null},)"))
      << text;
  auto decoded = da::decode_history(text);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 3u);
  EXPECT_EQ((*decoded)[2].id, kB);
  EXPECT_FALSE(fs::exists(folder() / "dictation-history.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HistoryStore, LoadingMapsInterruptedWorkKeepsThreeAndSweepsTheRest) {
  write(file(), "[" + record_json(kA, "pending", "pending") + "," + record_json(kB, "ok", "pending") + "," +
                    record_json(kC) + "," + record_json(kD) + "," + record_json(kE) + "]");
  for (const char* id : {kA, kD}) write(image(id, 0), "png");
  write(folder() / "dictation-images" / "notes.txt", "x");
  auto records = history_.list(ctx_);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].ai, da::AiState::Interrupted);
  EXPECT_EQ((*records)[0].delivery, da::DeliveryState::Failed);
  EXPECT_EQ((*records)[0].delivery_code, "interrupted");
  EXPECT_EQ((*records)[1].ai, da::AiState::Ok);
  EXPECT_EQ((*records)[1].delivery_code, "interrupted");
  EXPECT_TRUE(log_.has(Level::Info, kTarget, "dictation history: 1 record(s) interrupted mid-AI"));
  EXPECT_TRUE(fs::exists(image(kA, 0)));
  EXPECT_FALSE(fs::exists(image(kD, 0)));
  EXPECT_FALSE(fs::exists(folder() / "dictation-images" / "notes.txt"));
  EXPECT_EQ(da::decode_history(read(file()))->size(), 5u);  // the file changes at the next save only
}

TEST_F(HistoryStore, DamagedFilesStartEmpty) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::string missing_ai = R"([{"id":")" + std::string(kA) + R"(","created_at_ms":1,"raw":"","prompt_names":[],"delivery":"failed"}])";
  const std::vector<Case> cases = {
      {"not JSON", "{not json"},
      {"an object", "{}"},
      {"a newer state word", "[" + record_json(kA, "thinking") + "]"},
      {"a missing required key", missing_ai},
      {"a negative count", "[" + record_json(kA) + "]"},
      {"an upper-case id", "[" + record_json("AAAAAAAA-0000-4000-8000-000000000001") + "]"},
      {"an id with a separator", "[" + record_json("../../../../etc/passwd-0000-4000-8000") + "]"},
      {"50 MB", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    if (c.name == "a negative count") text.replace(text.find("\"image_count\":0"), 15, "\"image_count\":-1");
    write(file(), text);
    if (c.name == "50 MB") {
      fs::resize_file(file(), 50 * 1024 * 1024);  // sparse: quick to make
      text.assign(50 * 1024 * 1024, '\0');
    }
    write(image(kA, 0), "png");
    History history;
    auto records = history.list(ctx_);
    ASSERT_TRUE(records);
    EXPECT_TRUE(records->empty());
    EXPECT_TRUE(log_.has(Level::Warn, kTarget, "dictation history: corrupt file, starting empty"));
    EXPECT_FALSE(fs::exists(image(kA, 0)));  // no kept record: everything swept
    EXPECT_EQ(fs::file_size(file()), text.size());
  }
}

TEST_F(HistoryStore, OptionalKeysMayBeAbsentAndUnknownKeysAreIgnored) {
  write(file(), R"([{"id":")" + std::string(kA) +
                    R"(","created_at_ms":5,"raw":"x","prompt_names":["p"],"ai":"ok","delivery":"copied","future":1}])");
  auto r = history_.get(ctx_, kA);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->image_count, 0u);
  EXPECT_TRUE((*r)->screen_recordings.empty());
  EXPECT_EQ((*r)->screen_recording_folder, std::nullopt);
  ASSERT_TRUE(history_.set_delivery(ctx_, kA, da::DeliveryState::Pasted, std::nullopt));
  EXPECT_NE(read(file()).find(R"("image_count":0,"screen_recordings":[],"screen_recording_folder":null)"),
            std::string::npos);
}

TEST_F(HistoryStore, UpdatesAndTheirRefusals) {
  ASSERT_TRUE(history_.add(ctx_, record(kA)));
  ASSERT_TRUE(history_.set_ai(ctx_, kA, da::AiPending{{"Tidy"}}));
  ASSERT_TRUE(history_.set_ai(ctx_, kA, da::AiImproved{"Hello."}));
  auto r = *history_.get(ctx_, kA);
  EXPECT_EQ(r->ai, da::AiState::Ok);
  EXPECT_EQ(r->enhanced, "Hello.");
  EXPECT_EQ(r->prompt_names, std::vector<std::string>{"Tidy"});
  ASSERT_TRUE(history_.set_ai(ctx_, kA, da::AiNotImproved{"timeout"}));
  r = *history_.get(ctx_, kA);
  EXPECT_EQ(r->enhanced, std::nullopt);
  EXPECT_EQ(r->ai_code, "timeout");
  ASSERT_TRUE(history_.set_delivery(ctx_, kA, da::DeliveryState::Copied, "no_target"));
  ASSERT_TRUE(history_.restart(ctx_, kA, "again", {}));
  r = *history_.get(ctx_, kA);
  EXPECT_EQ(r->raw, "again");
  EXPECT_EQ(r->ai, da::AiState::Off);
  EXPECT_EQ(r->delivery, da::DeliveryState::Pending);
  EXPECT_EQ(r->delivery_code, std::nullopt);
  const int events = events_;
  const std::string saved = read(file());
  EXPECT_EQ(history_.set_ai(ctx_, kB, da::AiImproved{"x"}), std::unexpected(std::string("dictation history: no such record")));
  EXPECT_EQ(history_.add(ctx_, record("../x")), std::unexpected(std::string("dictation history: invalid record id")));
  EXPECT_EQ(events_, events);
  EXPECT_EQ(read(file()), saved);
}

TEST_F(HistoryStore, AFailedSaveChangesNothing) {
  ASSERT_TRUE(history_.add(ctx_, record(kA)));
  const std::string saved = read(file());
  const int events = events_;
  // The temporary file's name is taken by a folder: the save cannot create it.
  fs::create_directories(folder() / "dictation-history.json.tmp" / "x");
  auto added = history_.add(ctx_, record(kB));
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().starts_with("dictation history: write failed (")) << added.error();
  EXPECT_EQ(events_, events);
  EXPECT_EQ(read(file()), saved);
  EXPECT_EQ(history_.list(ctx_)->size(), 1u);
}

TEST_F(HistoryStore, ResolutionFailureIsRetriedAtTheNextOperation) {
  resolve_error_ = "no data folder";
  EXPECT_EQ(history_.list(ctx_), std::unexpected(std::string("no data folder")));
  EXPECT_EQ(history_.clear(ctx_), std::unexpected(std::string("no data folder")));
  EXPECT_EQ(events_, 0);
  resolve_error_.reset();
  EXPECT_TRUE(history_.list(ctx_));
  EXPECT_TRUE(history_.list(ctx_));
  EXPECT_EQ(resolutions_, 1);
}

TEST_F(HistoryStore, ClearingErasesFilesAndImagesAndNeverReadsTheFile) {
  write(file(), "{damaged");
  write(image(kA, 0), "png");
  ASSERT_TRUE(history_.clear(ctx_));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(folder() / "dictation-images"));
  EXPECT_FALSE(log_.has(Level::Warn, kTarget, "dictation history: corrupt file, starting empty"));
  EXPECT_EQ(events_, 1);
  EXPECT_TRUE(history_.list(ctx_)->empty());

  // A removal that fails still empties the list and sends the event.
  ASSERT_TRUE(history_.add(ctx_, record(kA)));
  fs::remove(file());
  fs::create_directories(file() / "inner");
  auto cleared = history_.clear(ctx_);
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().starts_with("dictation history: erase failed (")) << cleared.error();
  EXPECT_TRUE(history_.list(ctx_)->empty());
  EXPECT_EQ(events_, 3);
}

TEST_F(HistoryStore, ConcurrentAddsAllLand) {
  std::vector<std::thread> threads;
  const char* ids[] = {kA, kB, kC};
  for (const char* id : ids) threads.emplace_back([&, id] { EXPECT_TRUE(history_.add(ctx_, record(id))); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(history_.list(ctx_)->size(), 3u);
  EXPECT_EQ(da::decode_history(read(file()))->size(), 3u);
}

// ---- images ----

TEST_F(HistoryStore, ImagesWriteRemoveAndRefuseStrangeIds) {
  auto png = [](std::string s) { return std::make_shared<const std::vector<std::uint8_t>>(s.begin(), s.end()); };
  EXPECT_EQ(da::images::write_images(folder(), kA, {png("0"), png("1"), png("2")}), 3u);
  EXPECT_EQ(read(image(kA, 2)), "2");
  EXPECT_EQ(da::images::read_image(folder(), kA, 1), (std::vector<std::uint8_t>{'1'}));
  EXPECT_EQ(da::images::write_images(folder(), kB, {}), 0u);

  write(image(kB, 1), "old");
  auto failed = da::images::write_images(folder(), kB, {png("0"), png("1")});
  EXPECT_EQ(failed, std::unexpected(std::string("dictation images: save failed (entity already exists)")));
  EXPECT_FALSE(fs::exists(image(kB, 0)));
  EXPECT_FALSE(fs::exists(image(kB, 1)));

  const auto warnings = log_.records().size();
  da::images::remove_images(folder(), kA);
  EXPECT_FALSE(fs::exists(image(kA, 0)));
  EXPECT_EQ(log_.records().size(), warnings);

  EXPECT_FALSE(da::images::write_images(folder(), "../escape", {png("x")}));
  EXPECT_FALSE(da::images::read_image(folder(), "../../etc/passwd", 0));
  EXPECT_FALSE(fs::exists(dir_.path() / "escape-0.png"));
  EXPECT_TRUE(da::images::erase_images(dir_.path() / "none"));
}

TEST_F(HistoryStore, SweepKeepsOnlyImagesOfKnownRecords) {
  const fs::path images = folder() / "dictation-images";
  for (const char* name : {"A-0.png", "A-7.png", "B-0.png", "A.png", "notes.txt", "A-0.PNG", "\xff\xfe-0.png"})
    write(images / name, "x");
  fs::create_directories(images / "sub");
  da::images::sweep_orphans(folder(), {"A"});
  EXPECT_TRUE(fs::exists(images / "A-0.png"));
  EXPECT_TRUE(fs::exists(images / "A-7.png"));
  EXPECT_TRUE(fs::exists(images / "sub"));
  EXPECT_FALSE(fs::exists(images / "B-0.png"));
  EXPECT_FALSE(fs::exists(images / "A-0.PNG"));
  EXPECT_TRUE(log_.has(Level::Info, "app_lib::dictation_anywhere::images", "dictation images: 5 orphaned file(s) removed"));
  da::images::sweep_orphans(folder(), {});
  EXPECT_FALSE(fs::exists(images / "A-0.png"));
}

// ---- the recordings block and the copy command ----

constexpr std::string_view kSentences =
    "Screen recordings (local file references):\noriginal_path identifies each saved MP4 on this computer.";

TEST(RecordingsBlock, FormsOfTheBlock) {
  EXPECT_EQ(da::recordings::append_recordings("", {}, std::nullopt), "");
  EXPECT_EQ(da::recordings::append_recordings("text", {}, std::nullopt), "text");
  const da::ScreenRecording clip{"c<1>", "s1", "C:\\Users\\x\\a.mp4", 5, 900};
  const std::string one = da::recordings::append_recordings("", {clip}, std::nullopt);
  EXPECT_TRUE(one.starts_with(kSentences)) << one;
  EXPECT_EQ(one.find("saving_folder"), std::string::npos);
  EXPECT_TRUE(one.ends_with("request that a folder be scanned.\n{\n  \"clips\": [\n    {\n"
                            "      \"attention_session_id\": \"s1\",\n      \"clip_id\": \"c\\u003c1\\u003e\",\n"
                            "      \"duration_ms\": 900,\n      \"original_path\": \"C:\\\\Users\\\\x\\\\a.mp4\",\n"
                            "      \"started_ms\": 5\n    }\n  ]\n}"))
      << one;
  const std::string folder_only = da::recordings::append_recordings("Hi", {}, "/videos");
  EXPECT_TRUE(folder_only.starts_with(std::string("Hi\n\n") + std::string(kSentences) + " Some clips may still be saving"));
  EXPECT_TRUE(folder_only.ends_with("{\n  \"clips\": [],\n  \"saving_folder\": \"/videos\"\n}")) << folder_only;
}

TEST_F(HistoryStore, CopyTakesTheChosenTextWithItsRecordings) {
  auto base = record(kA);
  base.raw = "\u00e9\u00e9\u00e9";
  ASSERT_TRUE(history_.add(ctx_, base));
  auto clip_only = record(kB);
  clip_only.raw = "";
  clip_only.screen_recordings = {{"c1", "s1", "/v/a.mp4", 0, 100}};
  ASSERT_TRUE(history_.add(ctx_, clip_only));
  auto empty = record(kC);
  empty.raw = "";
  ASSERT_TRUE(history_.add(ctx_, empty));

  std::vector<std::string> clipboard;
  bool refuse = false;
  auto write_text = [&](const std::string& t) {
    if (refuse) return false;
    clipboard.push_back(t);
    return true;
  };
  EXPECT_TRUE(da::copy_history_text(history_, ctx_, kA, false, write_text));
  EXPECT_EQ(clipboard.back(), "\u00e9\u00e9\u00e9");
  EXPECT_TRUE(log_.has(Level::Info, "app_lib::dictation_anywhere::pipeline",
                       std::string("[dictation-anywhere] copy history=") + kA + " copied=true chars=3"));
  EXPECT_EQ(da::copy_history_text(history_, ctx_, kA, true, write_text),
            std::unexpected(std::string("no_improved_text")));
  EXPECT_TRUE(da::copy_history_text(history_, ctx_, kB, false, write_text));
  EXPECT_TRUE(clipboard.back().starts_with(kSentences));
  EXPECT_EQ(da::copy_history_text(history_, ctx_, kC, false, write_text), std::unexpected(std::string("no_text")));
  EXPECT_EQ(da::copy_history_text(history_, ctx_, kD, false, write_text), std::unexpected(std::string("unknown_record")));
  refuse = true;
  EXPECT_EQ(da::copy_history_text(history_, ctx_, kA, false, write_text), std::unexpected(std::string("clipboard")));
  EXPECT_TRUE(log_.has(Level::Info, "app_lib::dictation_anywhere::pipeline",
                       std::string("[dictation-anywhere] copy history=") + kA + " copied=false chars=3"));
  EXPECT_EQ(clipboard.size(), 2u);
}

TEST_F(HistoryStore, WordFixChangesRawAndAnUnambiguousPolishedText) {
  namespace te = app_lib::dictation_vocabulary::text_edit;
  struct Case {
    std::optional<std::string> enhanced;
    std::optional<std::string> enhanced_after;
  };
  const std::vector<Case> cases = {
      {"Use cube control. Then cube control again.", "Use cube control. Then cube control again."},
      {"Use cube control now.", "Use kubectl now."},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = record(kA);
    r.raw = "(cube control),";
    r.enhanced = c.enhanced;
    ASSERT_TRUE(history_.add(ctx_, r));
    const int events = events_;
    ASSERT_TRUE(te::fix_word(history_, ctx_, kA, 0, 2, "kubectl"));
    auto fixed = *history_.get(ctx_, kA);
    EXPECT_EQ(fixed->raw, "(kubectl),");
    EXPECT_EQ(fixed->enhanced, c.enhanced_after);
    EXPECT_EQ(events_, events + 1);
  }
  EXPECT_EQ(te::fix_word(history_, ctx_, kA, 0, 1, "  "), std::unexpected(std::string(te::kInvalidWordFix)));
  EXPECT_EQ(te::fix_word(history_, ctx_, kA, 0, 9, "x"), std::unexpected(std::string(te::kInvalidWordFix)));
  EXPECT_EQ(te::fix_word(history_, ctx_, kE, 0, 1, "x"),
            std::unexpected(std::string("dictation history: no such record")));
}

// ---- the shared checks of the delivery routes ----

TEST(DeliveryChecks, ScreenRecordingsAndPaths) {
  const da::ScreenRecording good{"clip-1", "session_1", "/home/u/Videos/a.MP4", 9007199254740991ULL, 21000};
  EXPECT_TRUE(da::validate_screen_recordings({good}, std::nullopt));
  EXPECT_TRUE(da::validate_screen_recordings({}, "C:\\Videos"));
  auto with = [&](auto change) {
    auto r = good;
    change(r);
    return da::validate_screen_recordings({r}, std::nullopt).has_value();
  };
  EXPECT_FALSE(with([](auto& r) { r.clip_id = std::string(101, 'a'); }));
  EXPECT_FALSE(with([](auto& r) { r.clip_id = "a b"; }));
  EXPECT_FALSE(with([](auto& r) { r.original_path = "/home/u/a.mov"; }));
  EXPECT_FALSE(with([](auto& r) { r.original_path = "/home/u/../a.mp4"; }));
  EXPECT_FALSE(with([](auto& r) { r.original_path = "Videos/a.mp4"; }));
  EXPECT_FALSE(with([](auto& r) { r.original_path = "\\\\server\\a.mp4"; }));
  EXPECT_TRUE(with([](auto& r) { r.original_path = "\\\\server\\share\\a.mp4"; }));
  EXPECT_FALSE(with([](auto& r) { r.duration_ms = 0; }));
  EXPECT_FALSE(with([](auto& r) { r.duration_ms = 21001; }));
  EXPECT_FALSE(with([](auto& r) { r.started_ms = 9007199254740992ULL; }));
  EXPECT_FALSE(da::validate_screen_recordings(std::vector<da::ScreenRecording>(9, good), std::nullopt));
  EXPECT_FALSE(da::validate_screen_recordings({good, good}, std::nullopt));
  EXPECT_FALSE(da::validate_screen_recordings({}, "relative/folder"));
  EXPECT_FALSE(da::is_local_absolute_path("/a/\x01"));
  EXPECT_FALSE(da::is_local_absolute_path("\\\\.\\share\\x"));
}

TEST(DeliveryChecks, OutcomeKeysInOrder) {
  da::DeliveryOutcome outcome;
  outcome.recording_id = "rec-1";
  outcome.delivery = da::DeliveryState::Copied;
  outcome.delivery_code = "no_target";
  outcome.ai = da::AiState::NotImproved;
  outcome.ai_code = "timeout";
  outcome.raw_chars = 5;
  EXPECT_EQ(base::json::dump(base::json::to_json(outcome)),
            R"({"recording_id":"rec-1","history_id":null,"delivery":"copied","delivery_code":"no_target",)"
            R"("ai":"not_improved","ai_code":"timeout","raw_chars":5,"delivered_chars":0,"images":0,)"
            R"("images_pasted":0,"screen_recordings":0,"recording_files_offered":0})");
}

TEST(DeliveryChecks, ImageReferences) {
  EXPECT_EQ(da::image_references("see [1] and [02], not [a1] or [] [3"), (std::vector<std::string>{"1", "02"}));
  EXPECT_EQ(da::check_image_references("[1] then [2]", "[1] then [2]."), std::nullopt);
  EXPECT_EQ(da::check_image_references("[1] then [2]", "only [1]"), "image_references_changed");
  EXPECT_EQ(da::check_image_references("[1] then [2]", "[2] then [1]"), "image_references_changed");
  EXPECT_EQ(da::check_image_references("[1]", "[01]"), "image_references_changed");
  EXPECT_EQ(da::check_image_references("plain", "plain too"), std::nullopt);
}

}  // namespace dictation_anywhere_history_test
