#include <gtest/gtest.h>

#include <mutex>

#include "base/log.hpp"
#include "app_lib/lib/activity_register.hpp"

namespace {

using app_lib::lib::Activity;
namespace lib = app_lib::lib;

constexpr Activity kAll[] = {Activity::Dictation,     Activity::LiveVoice,        Activity::Voice, Activity::Speech,
                             Activity::TextAttention, Activity::ShortcutRecording};

// The register is process-wide: every test starts with it empty and without recovery notes.
class ActivityRegisterTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    reset();
    base::log::set_sink({});
  }
  static void reset() {
    for (Activity a : kAll) lib::clear_activity_slot(a);
    lib::set_recovery_notes({});
    lib::voice_active_flag() = false;
    lib::speech_active_flag() = false;
    lib::shortcut_recording_flag() = false;
  }
  void capture_log() {
    base::log::set_sink([this](const base::log::Record& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(base::log::level_name(r.level)) + " " + std::string(r.target) + " " +
                       std::string(r.message));
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(ActivityRegisterTest, ReleaseEmptiesTheWindowsSlotsInSlotOrder) {
  lib::set_activity_slot(Activity::Speech, "main", true);
  lib::set_activity_slot(Activity::Voice, "main", true);
  lib::set_activity_slot(Activity::Dictation, "display-1", true);
  EXPECT_EQ(lib::release_activities_of("main"), (std::vector<Activity>{Activity::Voice, Activity::Speech}));
  EXPECT_EQ(lib::release_activities_of("main"), std::vector<Activity>{});
  EXPECT_EQ(lib::activity_holder(Activity::Dictation), std::optional<std::string>("display-1"));
}

TEST_F(ActivityRegisterTest, LaterHolderReplacesEarlierAndLabelsCompareExactly) {
  lib::set_activity_slot(Activity::Dictation, "main", true);
  lib::set_activity_slot(Activity::Dictation, "display-1", true);
  EXPECT_TRUE(lib::release_activities_of("main").empty());
  EXPECT_EQ(lib::activity_holder(Activity::Dictation), std::optional<std::string>("display-1"));

  lib::set_activity_slot(Activity::Voice, "main", true);
  EXPECT_TRUE(lib::release_activities_of("Main").empty());
  EXPECT_TRUE(lib::release_activities_of("main ").empty());
  EXPECT_EQ(lib::release_activities_of("main"), std::vector<Activity>{Activity::Voice});
}

TEST_F(ActivityRegisterTest, NotHeldEmptiesTheSlotWhoeverHoldsIt) {
  lib::set_voice_active("main", true, std::string("rec-1"), 120);
  EXPECT_EQ(lib::activity_holder(Activity::Voice), std::optional<std::string>("main"));
  EXPECT_TRUE(lib::voice_active_flag());
  lib::set_voice_active("display-2", false, std::nullopt, std::nullopt);
  EXPECT_EQ(lib::activity_holder(Activity::Voice), std::nullopt);
  EXPECT_FALSE(lib::voice_active_flag());

  lib::set_activity_slot(Activity::LiveVoice, "main", true);
  lib::clear_activity_slot(Activity::LiveVoice);
  EXPECT_EQ(lib::activity_holder(Activity::LiveVoice), std::nullopt);
}

TEST_F(ActivityRegisterTest, CommandBodiesSetSlotsFlagsAndNotes) {
  std::vector<std::pair<std::optional<std::string>, std::optional<std::uint64_t>>> voice_notes;
  std::vector<std::pair<bool, std::optional<std::string>>> attention_notes;
  lib::set_recovery_notes({
      .note_voice_activity = [&](const auto& id, auto elapsed) { voice_notes.emplace_back(id, elapsed); },
      .note_text_attention = [&](bool active, const auto& id) { attention_notes.emplace_back(active, id); },
  });

  lib::set_voice_active("main", true, std::string("rec-1"), 250);
  lib::set_voice_active("main", false, std::string("rec-1"), 300);  // the id goes only while active
  ASSERT_EQ(voice_notes.size(), 2u);
  EXPECT_EQ(voice_notes[0], (std::pair<std::optional<std::string>, std::optional<std::uint64_t>>{"rec-1", 250}));
  EXPECT_EQ(voice_notes[1],
            (std::pair<std::optional<std::string>, std::optional<std::uint64_t>>{std::nullopt, 300}));

  lib::set_text_attention_active("display-1", true, std::string("rec-2"));
  EXPECT_EQ(lib::activity_holder(Activity::TextAttention), std::optional<std::string>("display-1"));
  ASSERT_EQ(attention_notes.size(), 1u);
  EXPECT_EQ(attention_notes[0], (std::pair<bool, std::optional<std::string>>{true, "rec-2"}));

  lib::set_tts_active("main", true);
  EXPECT_EQ(lib::activity_holder(Activity::Speech), std::optional<std::string>("main"));
  EXPECT_TRUE(lib::speech_active_flag());

  const auto changes = lib::shortcut_recording_changes().load();
  lib::set_shortcut_recording("main", true);
  lib::set_shortcut_recording("main", false);
  EXPECT_EQ(lib::activity_holder(Activity::ShortcutRecording), std::nullopt);
  EXPECT_FALSE(lib::shortcut_recording_flag());
  EXPECT_EQ(lib::shortcut_recording_changes().load(), changes + 2);
}

TEST_F(ActivityRegisterTest, FailedWebviewStopsWhatItLeftRunning) {
  capture_log();
  for (Activity a : kAll) lib::set_activity_slot(a, "display-1", true);
  lib::set_activity_slot(Activity::Speech, "main", true);  // another window's stays
  lib::voice_active_flag() = true;
  lib::speech_active_flag() = true;
  lib::shortcut_recording_flag() = true;
  const auto changes = lib::shortcut_recording_changes().load();

  std::vector<std::string> calls;
  lib::ReleaseActions actions{
      .stop_dictation = [&]() -> std::expected<void, std::string> {
        calls.push_back("dictation");
        return std::unexpected(std::string("engine gone"));
      },
      .stop_hands_free = [&]() -> std::expected<void, std::string> {
        calls.push_back("hands-free");
        return {};
      },
      .clear_voice_activity_note = [&] { calls.push_back("voice note"); },
      .clear_text_attention_note = [&] { calls.push_back("attention note"); },
  };
  const auto released = lib::release_failed_webview("display-1", actions);

  EXPECT_EQ(released, (std::vector<Activity>{Activity::Dictation, Activity::LiveVoice, Activity::Voice,
                                             Activity::TextAttention, Activity::ShortcutRecording}));
  EXPECT_EQ(calls, (std::vector<std::string>{"dictation", "hands-free", "voice note", "attention note"}));
  EXPECT_FALSE(lib::voice_active_flag());
  EXPECT_TRUE(lib::speech_active_flag());  // Speech was held by main
  EXPECT_FALSE(lib::shortcut_recording_flag());
  EXPECT_EQ(lib::shortcut_recording_changes().load(), changes + 1);
  EXPECT_EQ(lib::activity_holder(Activity::Speech), std::optional<std::string>("main"));

  const std::string t = "app_lib::windows_webview_recovery ";
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "WARN " + t + "display-1's dictation did not stop: engine gone",
                         "INFO " + t + "display-1 let go of Dictation",
                         "INFO " + t + "display-1 let go of LiveVoice",
                         "INFO " + t + "display-1 let go of Voice",
                         "INFO " + t + "display-1 let go of TextAttention",
                         "INFO " + t + "display-1 let go of ShortcutRecording",
                     }));
  EXPECT_TRUE(lib::release_failed_webview("display-1", actions).empty());
}

TEST_F(ActivityRegisterTest, LiveVoiceFailureIsLoggedAndSpeechCleared) {
  capture_log();
  lib::set_activity_slot(Activity::LiveVoice, "main", true);
  lib::set_tts_active("main", true);
  lib::ReleaseActions actions{.stop_hands_free = []() -> std::expected<void, std::string> {
    return std::unexpected(std::string("no session"));
  }};
  lib::release_failed_webview("main", actions);
  EXPECT_FALSE(lib::speech_active_flag());
  const std::string t = "app_lib::windows_webview_recovery ";
  EXPECT_EQ(lines(), (std::vector<std::string>{"WARN " + t + "main's live voice did not stop: no session",
                                               "INFO " + t + "main let go of LiveVoice",
                                               "INFO " + t + "main let go of Speech"}));
}

}  // namespace
