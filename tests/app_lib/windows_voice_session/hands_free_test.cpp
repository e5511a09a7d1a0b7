// The hands-free capture end to end on fakes: start, the microphone's chunks through the echo
// lane (off here: no canceller) into the segment store and voice-activity detection, commits,
// the stop's wind-down and the live transcription, with the envelope's numbering.
#include <fmt/ranges.h>

#include "base/text/uuid.hpp"
#include "hands_free_fixture.hpp"

namespace hands_free_test {

// Every voice event of one capture carries its envelope, numbered without a gap.
void expect_numbered(const std::vector<json>& all, const std::string& capture_id) {
  std::uint64_t expected = 1;
  for (const auto& e : all) {
    const auto& p = e["payload"];
    if (e["event"] == "voice-activity") continue;
    ASSERT_EQ(p["capture_id"], capture_id) << e.dump();
    EXPECT_EQ(p["protocol_version"], 2) << e.dump();
    EXPECT_EQ(p["event_seq"], expected++) << e.dump();
  }
}

TEST_F(HandsFreeFixture, SpeechIsCommittedTranscribedPerSegmentAndTheStopEndsWithStopped) {
  auto hf = make();
  auto started = wvs::start_hands_free(*hf, no_windows(), whisper_args());
  ASSERT_TRUE(started) << started.error();
  const auto ack = app_lib::lib::to_json(*started);
  EXPECT_EQ(ack["disposition"], "accepted");
  EXPECT_EQ(ack["last_event_seq"], 0);
  const std::string capture = ack["capture_id"];
  auto attached = wvs::attach_voice_session(*hf);
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->capture_id, capture);

  feed(attached->sink, 300, 0.0f, 44100);  // silence, then speech, at the device's own rate
  feed(attached->sink, 500, 0.3f, 44100);
  wait_events("voice-activity", 70, "judged frames of the first segment");
  auto commit = wvs::commit_hands_free(*hf, no_windows());
  ASSERT_TRUE(commit);
  EXPECT_EQ(app_lib::lib::to_json(*commit)["finalizing_segment_id"], 1);
  EXPECT_EQ(app_lib::lib::to_json(*commit)["active_segment_id"], 2);
  wait_events("voice-transcript", 1, "the first segment's transcript");

  feed(attached->sink, 400, 0.3f, 44100);
  auto stop = wvs::stop_hands_free(*hf, no_windows());
  ASSERT_TRUE(stop);
  EXPECT_EQ(app_lib::lib::to_json(*stop)["finalizing_segment_ids"], json::array({2}));
  EXPECT_FALSE(app_lib::lib::to_json(*stop).contains("active_segment_id"));
  peers::wait_until([&] { return !events_named("voice-state").empty() && events_named("voice-state").back()["state"] == "stopped"; },
                    "the stopped state");

  auto transcripts = events_named("voice-transcript");
  ASSERT_EQ(transcripts.size(), 2u);
  EXPECT_EQ(transcripts[0]["segment_id"], 1);
  EXPECT_EQ(transcripts[0]["kind"], "final");
  EXPECT_EQ(transcripts[0]["echo_cancelled"], false) << "the lane is off: no frame was cancelled";
  EXPECT_EQ(transcripts[1]["segment_id"], 2);
  EXPECT_EQ(transcripts[0]["text"].get<std::string>().substr(0, 6), "heard ");
  // The speech span keeps the loud half second and 300 ms of the silence before it.
  ASSERT_FALSE(transcribed_.empty());
  EXPECT_NEAR(static_cast<double>(transcribed_[0]), 48000 * 0.8, 48000 * 0.05);
  auto states = events_named("voice-state");
  EXPECT_EQ(states.front()["state"], "recording");
  EXPECT_EQ(states.front()["engine"], "whisper");

  auto activity = events_named("voice-activity");
  std::uint64_t seq = 0;
  for (const auto& a : activity) {
    EXPECT_GT(a["audio_seq"].get<std::uint64_t>(), seq);
    seq = a["audio_seq"];
    EXPECT_EQ(a["echo_cancelled"], false);
  }
  EXPECT_EQ(activity.front()["speech_probability"], 0.05);
  expect_numbered(events(), capture);
  // The segment's log line follows its event.
  peers::wait_until([&] { return wvs::live_idle(*hf); }, "the live transcription to go idle");
  const auto voice = lines();
  EXPECT_NE(std::find(voice.begin(), voice.end(), "windows echo lane off reason=canceller_unavailable"), voice.end());
  EXPECT_EQ(std::count_if(voice.begin(), voice.end(), [](const std::string& l) { return l.find("result=ok") != std::string::npos; }), 2)
      << fmt::format("{}", fmt::join(voice, "\n"));
}

TEST_F(HandsFreeFixture, ALaneThatRefusesChunksIsBypassedOnceAndTheSessionFramesLocally) {
  wvs::HandsFree::Parts parts;
  parts.start_lane = [](const std::string&) {
    auto queue = std::make_shared<wel::LaneQueue>();
    queue->close_receiver();  // as when its thread could not start
    return wel::LaneHandle(queue, std::make_shared<wel::LaneShared>());
  };
  auto hf = make(std::move(parts));
  ASSERT_TRUE(wvs::start_hands_free(*hf, no_windows(), whisper_args()));
  auto attached = wvs::attach_voice_session(*hf);
  feed(attached->sink, 200, 0.3f);
  wait_events("voice-activity", 20, "frames judged from the local framer");
  auto commit = wvs::commit_hands_free(*hf, no_windows());
  ASSERT_TRUE(commit);
  wait_events("voice-transcript", 1, "the committed segment");
  const auto voice = lines();
  EXPECT_EQ(std::count(voice.begin(), voice.end(), "windows echo lane off reason=lane_failed"), 1);
  auto activity = events_named("voice-activity");
  EXPECT_EQ(activity.front()["audio_seq"], 1);
  EXPECT_EQ(activity[19]["audio_seq"], 20);
  {
    std::lock_guard lock(hf->mutex);
    EXPECT_FALSE(hf->session->pending_commit);
  }
  ASSERT_TRUE(wvs::stop_hands_free(*hf, no_windows()));
  peers::wait_until([&] { return events_named("voice-state").back()["state"] == "stopped"; }, "stopped");
}

TEST_F(HandsFreeFixture, StartCommitAndStopAcknowledgeByTheRules) {
  auto hf = make();
  EXPECT_EQ(wvs::commit_hands_free(*hf, no_windows()).error(), wvs::kNoCapture);
  EXPECT_EQ(wvs::stop_hands_free(*hf, no_windows()).error(), wvs::kNoCapture);
  auto first = wvs::start_hands_free(*hf, no_windows(), whisper_args());
  ASSERT_TRUE(first);
  auto again = wvs::start_hands_free(*hf, no_windows(), whisper_args());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->disposition, "already_active");
  EXPECT_EQ(again->capture_id, first->capture_id);
  EXPECT_EQ(again->last_event_seq, 1u) << "the recording state was sent";
  EXPECT_EQ(opened_.size(), 1u) << "the running capture is untouched";

  auto commit = wvs::commit_hands_free(*hf, no_windows());
  ASSERT_TRUE(commit);
  std::vector<std::string> keys;
  const auto commit_json = app_lib::lib::to_json(*commit);
  for (const auto& [key, value] : commit_json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "request_id", "command", "disposition", "capture_id", "active_segment_id",
                                            "finalizing_segment_id"}));
  EXPECT_TRUE(base::text::is_uuid(commit->request_id));
  EXPECT_NE(commit->request_id, first->request_id);
  auto stop1 = wvs::stop_hands_free(*hf, no_windows());
  auto stop2 = wvs::stop_hands_free(*hf, no_windows());
  ASSERT_TRUE(stop1 && stop2);
  EXPECT_EQ(stop2->disposition, "accepted");
  // The stopped segment is owed; the committed one too unless its (empty) result went out first.
  EXPECT_EQ(stop2->finalizing_segment_ids.back(), 2u);
  EXPECT_TRUE(stop2->finalizing_segment_ids == (std::vector<std::uint64_t>{1, 2}) ||
              stop2->finalizing_segment_ids == (std::vector<std::uint64_t>{2}))
      << ::testing::PrintToString(stop2->finalizing_segment_ids);
  EXPECT_EQ(wvs::commit_hands_free(*hf, no_windows()).error(), wvs::kCaptureStopped);
  peers::wait_until([&] { return events_named("voice-state").back()["state"] == "stopped"; }, "stopped");
  EXPECT_EQ(events_named("voice-state").size(), 2u) << "one wind-down only";
  EXPECT_EQ(events_named("voice-transcript").size(), 2u) << "the committed and the stopped segment, once each";

  auto bad_locale = whisper_args();
  bad_locale.locale = "xx-nowhere";
  EXPECT_FALSE(wvs::start_hands_free(*hf, no_windows(), bad_locale));
  std::lock_guard lock(hf->mutex);
  EXPECT_EQ(hf->session->capture_id, *first->capture_id) << "a refused start leaves the previous session";
}

TEST_F(HandsFreeFixture, SystemRecogniserEventsGetTheEnvelopeAndOwedSegmentsInOrder) {
  auto hf = make();
  wvs::emit_voice_event(*hf, "voice-state", {{"state", "recording"}}, wvs::VoiceEventKind::State);
  EXPECT_EQ(events().back()["payload"], (json{{"state", "recording"}})) << "no session: no envelope";

  std::vector<std::string> calls;
  wvs::WindowsEngine windows;
  windows.stop = [&]() -> std::expected<void, std::string> { calls.push_back("stop"); return {}; };
  windows.start = [&](const std::optional<std::string>& engine, const std::optional<std::string>& locale,
                      const app_lib::mic_capture::InputChoice& device) -> std::expected<void, std::string> {
    calls.push_back(fmt::format("start {} {} {}", engine.value_or("-"), locale.value_or("-"), device.endpoint_id));
    return {};
  };
  wvs::StartArguments args;
  args.requested_engine = "whisper";
  args.engine_word = "system";
  args.locale = "en-US";
  args.input_device = app_lib::mic_capture::InputChoice::explicit_id("mic-2");
  auto started = wvs::start_hands_free(*hf, windows, args);
  ASSERT_TRUE(started);
  auto voice = lines();
  EXPECT_NE(std::find(voice.begin(), voice.end(), "live voice: Whisper is not ready, so this capture uses Windows dictation"),
            voice.end());
  wvs::emit_voice_event(*hf, "voice-state", {{"state", "recording"}}, wvs::VoiceEventKind::State);
  EXPECT_EQ(events().back()["payload"]["engine"], "windows_speech");
  wvs::emit_transcript_kind(*hf, "partial", "   ", std::nullopt);
  {
    std::lock_guard lock(hf->mutex);
    EXPECT_FALSE(hf->session->transcript_seen) << "only spaces";
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(wvs::commit_hands_free(*hf, windows));
  EXPECT_EQ(calls.back(), "start system en-US mic-2");
  wvs::emit_voice_event(*hf, "voice-state", {{"state", "stopped"}}, wvs::VoiceEventKind::State);
  EXPECT_FALSE(events().back()["payload"].contains("engine"));
  // Segments 1..3 are owed; a stop adds the active one (4).
  auto stop = wvs::stop_hands_free(*hf, windows);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->finalizing_segment_ids, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  for (std::uint64_t expected : {1, 2, 3, 4, 4}) {
    wvs::emit_voice_event(*hf, "voice-transcript", {{"kind", "final"}, {"text", "x"}}, wvs::VoiceEventKind::Final);
    EXPECT_EQ(events().back()["payload"]["segment_id"], expected);
  }
  const auto all = events();
  expect_numbered(std::vector<json>(all.begin() + 1, all.end()), *started->capture_id);
}

TEST_F(HandsFreeFixture, LiveResultsKeepTheInFlightLimitAndOnlyOwedSegmentsAreSent) {
  auto hf = make();
  ASSERT_TRUE(wvs::start_hands_free(*hf, no_windows(), whisper_args()));
  hf->in_flight() = 4;  // four transcriptions already run
  ASSERT_TRUE(wvs::commit_hands_free(*hf, no_windows()));  // no lane: the batch is taken at once
  auto states = events_named("voice-state");
  ASSERT_EQ(states.back()["code"], "transcription_overloaded");
  EXPECT_EQ(states.back()["message"], "Local transcription fell behind; restart listening.");
  EXPECT_FALSE(states.back().contains("segment_id"));
  auto voice = lines();
  ASSERT_FALSE(voice.empty());
  EXPECT_EQ(voice.back(),
            "live whisper segment segment=1 duration_ms=0 speech_ms=0 wait_ms=0 transcribe_ms=0 by=recording language=auto "
            "echo_cancelled=no truncated=no vad_peak=- vad_mean=- vad_starts=- mic_db= reference_db= margin_db= "
            "media_playing=no result=overloaded");
  hf->in_flight() = 0;
  // A segment nobody waits for any more (its capture replaced) is transcribed and dropped.
  ASSERT_TRUE(wvs::commit_hands_free(*hf, no_windows()));
  wait_events("voice-transcript", 1, "the missing segment's empty final");
  auto transcripts = events_named("voice-transcript");
  EXPECT_EQ(transcripts.back(), (json{{"kind", "final"}, {"text", ""}, {"duration_ms", 0}, {"segment_id", 2},
                                      {"protocol_version", 2}, {"capture_id", transcripts.back()["capture_id"]},
                                      {"event_seq", transcripts.back()["event_seq"]}}));
  peers::wait_until([&] { return wvs::live_idle(*hf); }, "idle");
  EXPECT_EQ(hf->in_flight().load(), 0u);
}

TEST_F(HandsFreeFixture, AMediaPhraseIsBlankedOnlyWhenShortAndSoundPlaysElsewhere) {
  auto hf = make();
  struct Case {
    const char* text;
    std::int64_t ms;
    bool playing;
    bool blanked;
  };
  const Case cases[] = {{"Thanks for watching!", 2499, true, true},   {"Thanks for watching!", 2500, true, false},
                        {"Thanks for watching!", 1000, false, false}, {"Thanks for watching the game", 900, true, false},
                        {"Danke fürs Zuschauen.", 900, true, true},   {"...", 900, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    playing_elsewhere_ = c.playing;
    hf = make();  // a fresh cache of the sound-elsewhere answer
    json payload = {{"text", c.text}, {"duration_ms", c.ms}, {"speech_segments", json::array()}};
    wvs::drop_media_phrase(*hf, payload, 3);
    EXPECT_EQ(payload["text"] == "", c.blanked);
    EXPECT_EQ(!payload.contains("speech_segments"), c.blanked);
  }
}

}  // namespace hands_free_test
