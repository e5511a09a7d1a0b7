// The microphone switch of a running hands-free capture, on both engines.
#include "hands_free_fixture.hpp"

namespace hands_free_test {

std::vector<std::string> notices(const std::vector<json>& states) {
  std::vector<std::string> out;
  for (const auto& s : states) out.push_back(s["value"].get<std::string>() + " " + s["reason"].get<std::string>());
  return out;
}

TEST_F(HandsFreeFixture, AWhisperSessionMovesToTheNewMicrophoneAndKeepsItsNumbering) {
  auto hf = make();
  ASSERT_TRUE(wvs::start_hands_free(*hf, no_windows(), whisper_args()));
  ASSERT_TRUE(wvs::commit_hands_free(*hf, no_windows()));
  EXPECT_TRUE(wvs::switch_input_device(*hf, no_windows(), std::nullopt)) << "the device in use";
  EXPECT_TRUE(events_named("voice-capture-state").empty());
  EXPECT_EQ(wvs::switch_input_device(*hf, no_windows(), std::string("a\nb")).error(), "input device id must not contain newlines");

  ASSERT_TRUE(wvs::switch_input_device(*hf, no_windows(), std::string("headset")));
  EXPECT_EQ(notices(events_named("voice-capture-state")), (std::vector<std::string>{"restarting device_switch", "restarted device_switch"}));
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[1], app_lib::mic_capture::InputChoice::explicit_id("headset"));
  EXPECT_TRUE(feed_stops_[0]->load()) << "the old feed was stopped";
  EXPECT_FALSE(feed_stops_[1]->load());
  {
    std::lock_guard lock(hf->mutex);
    EXPECT_EQ(hf->session->active_segment_id, 2u);
  }
  ASSERT_TRUE(wvs::switch_input_device(*hf, no_windows(), std::nullopt)) << "back to the default counts as a change";
  EXPECT_EQ(opened_.size(), 3u);
  const auto lines_now = lines();
  EXPECT_NE(std::find_if(lines_now.begin(), lines_now.end(),
                         [](const std::string& l) { return l.rfind("windows capture-state {", 0) == 0; }),
            lines_now.end());
  ASSERT_TRUE(wvs::stop_hands_free(*hf, no_windows()));
  EXPECT_EQ(wvs::switch_input_device(*hf, no_windows(), std::string("mic")).error(), "not_started");
}

TEST_F(HandsFreeFixture, ASystemSessionRestartsItsRecogniserOnlyWhileNothingWasSaid) {
  auto hf = make();
  std::vector<std::string> calls;
  wvs::WindowsEngine windows;
  windows.stop = [&]() -> std::expected<void, std::string> { calls.push_back("stop"); return {}; };
  windows.start = [&](const std::optional<std::string>&, const std::optional<std::string>&,
                      const app_lib::mic_capture::InputChoice& device) -> std::expected<void, std::string> {
    calls.push_back("start " + device.endpoint_id);
    return {};
  };
  wvs::StartArguments args;
  args.requested_engine = args.engine_word = "system";
  ASSERT_TRUE(wvs::start_hands_free(*hf, windows, args));
  ASSERT_TRUE(wvs::attach_voice_session(*hf));  // the recogniser's microphone is attached
  calls.clear();
  ASSERT_TRUE(wvs::switch_input_device(*hf, windows, std::string("headset")));
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "start headset"}));
  EXPECT_EQ(events_named("voice-capture-state").size(), 2u);
  // The stopped recognition's final is dropped; the next recording lets finals through again.
  wvs::emit_voice_event(*hf, "voice-transcript", {{"kind", "final"}, {"text", ""}}, wvs::VoiceEventKind::Final);
  EXPECT_TRUE(events_named("voice-transcript").empty());
  wvs::emit_voice_event(*hf, "voice-state", {{"state", "recording"}}, wvs::VoiceEventKind::State);
  wvs::emit_voice_event(*hf, "voice-transcript", {{"kind", "final"}, {"text", "x"}}, wvs::VoiceEventKind::Final);
  EXPECT_EQ(events_named("voice-transcript").size(), 1u);

  wvs::emit_transcript_kind(*hf, "partial", "hello", std::nullopt);
  calls.clear();
  ASSERT_TRUE(wvs::switch_input_device(*hf, windows, std::string("desk")));
  EXPECT_TRUE(calls.empty()) << "something was said: only recorded";
  EXPECT_EQ(events_named("voice-capture-state").size(), 2u);
  std::lock_guard lock(hf->mutex);
  EXPECT_EQ(hf->session->input_device_id, app_lib::mic_capture::InputChoice::explicit_id("desk"));
}

}  // namespace hands_free_test
