// The "system" engine through the dictation commands, on the simulated recogniser.
#include <fstream>

#include "app_lib/lib/activity_register.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "app_lib/windows_stt/windows_stt.hpp"
#include "peers/wait.hpp"
#include "speech_fixture.hpp"

namespace speech_test {
namespace {

using nlohmann::json;

class SystemEngine : public SpeechFixture {};

TEST_F(SystemEngine, ADictationRecordsSendsPartialsAndCommitsAndEndsWithTheFinalTranscript) {
  app_lib::lib::clear_activity_slot(app_lib::lib::Activity::Dictation);
  ASSERT_EQ(start(), "system");
  EXPECT_EQ(app_lib::lib::activity_holder(app_lib::lib::Activity::Dictation), "main");
  wait_events(1);
  EXPECT_TRUE(speech_->running());
  ASSERT_TRUE(speech_->speak_hypothesis("hello"));
  ASSERT_TRUE(speech_->speak_result(" hello world "));
  ASSERT_TRUE(speech_->speak_hypothesis("again"));
  clock_->advance(1234ms);
  stop_and_finish();  // the duration runs to the end of the 150 ms wind-down pause
  const auto got = wait_events(6);
  const std::vector<Event> want = {
      {"voice-state", json{{"state", "recording"}, {"session_id", "s1"}}},
      {"voice-transcript", json{{"kind", "partial"}, {"text", "hello"}, {"session_id", "s1"}}},
      {"voice-transcript", json{{"kind", "commit"}, {"text", "hello world"}, {"session_id", "s1"}}},
      {"voice-transcript", json{{"kind", "partial"}, {"text", "hello world again"}, {"session_id", "s1"}}},
      {"voice-state", json{{"state", "stopped"}, {"session_id", "s1"}}},
      {"voice-transcript", json{{"kind", "final"}, {"text", "hello world again"}, {"duration_ms", 1384}, {"session_id", "s1"}}},
  };
  EXPECT_EQ(got, want);
  // The route ended with the session: a new start is a new dictation.
  ASSERT_EQ(start("s2"), "system");
  EXPECT_EQ(wait_events(7).back(), (Event{"voice-state", json{{"state", "recording"}, {"session_id", "s2"}}}));
}

TEST_F(SystemEngine, AudioFromTheMicrophoneReachesTheRecogniserWhileItRecords) {
  ASSERT_EQ(start(), "system");
  wait_events(1);
  const std::vector<float> chunk(160, 0.25f);
  EXPECT_EQ(host_->pump("mic", chunk, clock_->now(), clock_->now()), 1);
  EXPECT_EQ(speech_->samples_heard(), 160u);
  stop_and_finish();
  wait_events(3);
  EXPECT_EQ(host_->open_streams("mic"), 0) << "the recogniser's capture ends with the dictation";
}

TEST_F(SystemEngine, ASecondStartWhileRoutedAnswersTheRunningEngineAndStartsNothing) {
  ASSERT_EQ(start("s1"), "system");
  wait_events(1);
  const int starts = speech_->starts();
  EXPECT_EQ(start("s2", "whisper"), "system");
  settle();
  EXPECT_EQ(speech_->starts(), starts);
  EXPECT_EQ(events().size(), 1u);
  stop_and_finish();
  EXPECT_EQ(wait_events(3)[2].second["session_id"], "s1");
}

TEST_F(SystemEngine, WhisperWithoutAnOnDeviceEngineGoesToTheSystemRecogniser) {
  EXPECT_EQ(start("s1", "whisper"), "system");
  EXPECT_EQ(wait_events(1)[0].second["state"], "recording");
}

TEST_F(SystemEngine, AStartWhileRecordingOnTheEngineThreadIsIgnored) {
  ASSERT_EQ(dew::start_dictation(*stt_, app_, {std::nullopt, std::nullopt, {}, std::string("a")}), "system");
  ASSERT_EQ(dew::start_dictation(*stt_, app_, {std::nullopt, std::nullopt, {}, std::string("b")}), "system");
  ASSERT_TRUE(wait_log("already recording; ignoring start"));
  stop_and_finish();
  const auto got = wait_events(3);
  for (const auto& e : got) EXPECT_EQ(e.second["session_id"], "a") << e.second;
}

TEST_F(SystemEngine, StopWithoutADictationStartsTheEngineAndSendsNothing) {
  EXPECT_FALSE(stt_->running());
  EXPECT_TRUE(dew::stop_dictation_command(*stt_, app_));
  EXPECT_TRUE(stt_->running());
  settle();
  EXPECT_TRUE(events().empty());
}

TEST_F(SystemEngine, AStopBeforeAnySpeechSendsStoppedThenAnEmptyFinal) {
  ASSERT_EQ(start(), "system");
  wait_events(1);
  stop_and_finish();
  const auto got = wait_events(3);
  EXPECT_EQ(got[1].second["state"], "stopped");
  EXPECT_EQ(got[2].second, (json{{"kind", "final"}, {"text", ""}, {"duration_ms", 150}, {"session_id", "s1"}}));
}

TEST_F(SystemEngine, ALostMicrophoneKeepsTheHeardTextOrReportsTheLostRoute) {
  for (const bool heard : {true, false}) {
    SCOPED_TRACE(heard);
    const auto before = events().size();
    ASSERT_EQ(start(heard ? "heard" : "silent"), "system");
    wait_events(before + 1);
    if (heard) speech_->speak_result("some words");
    host_->fail_streams("mic", "The device was unplugged.");
    pass_finish_pause();
    const auto got = wait_events(before + (heard ? 4 : 3));
    EXPECT_EQ(got[got.size() - 2].second["state"], "stopped");
    if (heard) {
      EXPECT_EQ(got.back().second["kind"], "final");
      EXPECT_EQ(got.back().second["text"], "some words");
    } else {
      EXPECT_EQ(got.back().second,
                (json{{"state", "error"}, {"code", "audio_route_lost"},
                      {"message", "The microphone was disconnected while recording."}, {"session_id", "silent"}}));
    }
  }
}

TEST_F(SystemEngine, EightSessionEndsRestartSilentlyAndTheNinthEndsTheDictation) {
  ASSERT_EQ(start(), "system");
  wait_events(1);
  const int starts = speech_->starts();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(speech_->end_session(7));
    ASSERT_TRUE(wait_log("restarting"));
    settle();
  }
  EXPECT_EQ(speech_->starts(), starts + 8);
  EXPECT_EQ(events().size(), 1u) << "restarts send no new state";
  ASSERT_TRUE(speech_->end_session(7));
  pass_finish_pause();
  const auto got = wait_events(3);
  EXPECT_EQ(got[2].second["code"], "recognition_failed");
  EXPECT_EQ(got[2].second["message"], "Windows speech recognition kept stopping. Try again in a moment.");
}

TEST_F(SystemEngine, SessionEndsByStatus) {
  struct Case {
    std::int32_t status;
    std::optional<std::string> code;  // none: an empty final transcript
  };
  for (const auto& c : {Case{4, std::nullopt}, Case{10, "microphone_unavailable"}, Case{9, "network_failure"},
                        Case{3, "recognition_failed"}}) {
    SCOPED_TRACE(c.status);
    const auto before = events().size();
    ASSERT_EQ(start(), "system");
    wait_events(before + 1);
    ASSERT_TRUE(speech_->end_session(c.status));
    pass_finish_pause();
    const auto got = wait_events(before + 3);
    if (c.code) {
      EXPECT_EQ(got.back().second["code"], *c.code);
    } else {
      EXPECT_EQ(got.back().second["kind"], "final");
    }
  }
  EXPECT_EQ(events()[events().size() - 1].second["message"], "Windows speech recognition stopped unexpectedly (status 3).");
}

TEST_F(SystemEngine, RejectedAndBlankResultsSendNothingAndClearTheHypothesis) {
  ASSERT_EQ(start(), "system");
  wait_events(1);
  speech_->speak_hypothesis("mumble");
  speech_->speak_result("mumble", true);
  speech_->speak_result("   ");
  EXPECT_EQ(events().size(), 2u);
  stop_and_finish();
  EXPECT_EQ(wait_events(4).back().second["text"], "");
}

TEST_F(SystemEngine, AResultInTheWindDownPauseIsCommittedAndKept) {
  ASSERT_EQ(start(), "system");
  wait_events(1);
  ASSERT_TRUE(dew::stop_dictation_command(*stt_, app_));
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 10s));
  speech_->speak_hypothesis("late");  // after the stop: ignored
  speech_->speak_result("late words");
  clock_->advance(150ms);
  const auto got = wait_events(4);
  EXPECT_EQ(got[1].second["state"], "stopped");
  EXPECT_EQ(got[2].second["kind"], "commit");
  EXPECT_EQ(got[3].second["text"], "late words");
}

TEST_F(SystemEngine, TheSpokenLanguageIsRememberedAcrossStarts) {
  speech_->set_languages({{"en-US", "English (United States)"}, {"fr-FR", "French (France)"}}, "en-US");
  ASSERT_EQ(start("a", std::nullopt, std::nullopt, "fr"), "system");
  wait_events(1);
  EXPECT_EQ(locale_file(), "fr-FR");
  EXPECT_EQ(speech_->last_tag(), "fr-FR");
  stop_and_finish();
  // Another case of the same language: no rebuild, no write.
  std::filesystem::remove(dir_ / "dictation-locale");
  const int created = speech_->created();
  ASSERT_EQ(start("b", std::nullopt, std::nullopt, "FR-fr"), "system");
  wait_events(4);
  EXPECT_EQ(speech_->created(), created);
  EXPECT_EQ(locale_file(), "<none>");
  stop_and_finish();
  // A new engine thread reads the file back for its warm-up.
  {
    std::ofstream(dir_ / "dictation-locale") << "  fr-FR \n";
  }
  stt_ = std::make_unique<dew::WindowsStt>();
  ASSERT_TRUE(dew::ensure_engine_thread(*stt_, app_));
  settle();
  EXPECT_TRUE(logged("recogniser ready"));
  EXPECT_EQ(dew::remembered_locale(*app_), "fr-FR");
}

TEST_F(SystemEngine, TheRememberedLanguageIsValidatedOnRead) {
  struct Case {
    std::string content;
    std::optional<std::string> want;
  };
  for (const auto& c : {Case{"en-GB", "en-GB"}, Case{"\ten-GB\r\n", "en-GB"}, Case{std::string(100, 'a'), std::nullopt},
                        Case{std::string(35, 'a'), std::string(35, 'a')}, Case{"en_GB", std::nullopt}, Case{"", std::nullopt},
                        Case{"en GB", std::nullopt}, Case{std::string(300, ' ') + "en", std::nullopt}}) {
    SCOPED_TRACE(c.content);
    std::ofstream(dir_ / "dictation-locale", std::ios::trunc) << c.content;
    EXPECT_EQ(dew::remembered_locale(*app_), c.want);
  }
  std::filesystem::remove(dir_ / "dictation-locale");
  EXPECT_EQ(dew::remembered_locale(*app_), std::nullopt);
}

TEST_F(SystemEngine, ALocaleTheRecogniserLacksFailsTheStartBeforeAnythingRecords) {
  app_lib::lib::clear_activity_slot(app_lib::lib::Activity::Dictation);
  const auto r = start("s1", std::nullopt, std::nullopt, "xx-YY");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), dew::locale_unavailable_message("xx-YY"));
  EXPECT_EQ(app_lib::lib::activity_holder(app_lib::lib::Activity::Dictation), std::nullopt);
  settle();
  EXPECT_TRUE(events().empty());
  // The route was not kept: a start in a known language goes ahead.
  EXPECT_EQ(start("s2"), "system");
}

TEST_F(SystemEngine, APreparationThatMissesItsDeadlineIsReportedAndTheNextOneWorks) {
  ASSERT_TRUE(dew::ensure_engine_thread(*stt_, app_));
  settle();
  speech_->set_languages({{"en-US", "English (United States)"}, {"fr-FR", "French (France)"}}, "en-US");
  speech_->hang_compile(true);
  auto pending = std::async(std::launch::async, [&] { return dew::prepare_windows_speech(*stt_, app_, std::string("fr-FR")); });
  // The compilation's 3 s pass (the preparation itself waits 30 s).
  for (int i = 0; i < 10 && pending.wait_for(50ms) != std::future_status::ready; ++i) clock_->advance(1s);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  const auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Windows speech recognition could not be prepared: This operation returned because the timeout period expired.");
  EXPECT_TRUE(logged("CompileConstraintsAsync did not return within the deadline"));
  speech_->release_hangs();
  EXPECT_TRUE(dew::prepare_windows_speech(*stt_, app_, std::string("fr-FR")));
}

TEST_F(SystemEngine, PreparingDuringADictation) {
  ASSERT_EQ(start(), "system");
  wait_events(1);
  EXPECT_TRUE(dew::prepare_windows_speech(*stt_, app_, std::string("EN-us")));
  const auto other = dew::prepare_windows_speech(*stt_, app_, std::string("fr-FR"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Stop dictation before preparing another language.");
  const auto status = dew::prepare_system_speech_blocking(*stt_, app_, std::string("de"));
  EXPECT_EQ(dew::serialize_system_speech_status(status),
            (json{{"ready", false}, {"locale", "de"}, {"error", dew::locale_unavailable_message("de")}}));
  const auto mic = dew::release_microphone(*stt_, app_);
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error(), "Stop dictation before starting wake listening.");
  stop_and_finish();
  EXPECT_TRUE(dew::release_microphone(*stt_, app_));
}

TEST_F(SystemEngine, StartFailuresMapToTheirCodes) {
  struct Case {
    std::uint32_t code;
    bool consent;
    std::string want_code;
  };
  for (const auto& c : {Case{0x80045509, true, "speech_privacy_denied"}, Case{0x80004005, true, "recognition_failed"},
                        Case{0x80004005, false, "permission_denied"}}) {
    SCOPED_TRACE(c.want_code);
    app_->microphone_consent = [consent = c.consent] { return consent; };
    speech_->fail_starts(1, {c.code, "refused"});
    const auto before = events().size();
    ASSERT_EQ(start(), "system");
    const auto got = wait_events(before + 1);
    EXPECT_EQ(got.back().second["code"], c.want_code);
    EXPECT_EQ(host_->open_streams("mic"), 0);
  }
  EXPECT_EQ(events().back().second["message"], "Korvel does not have permission to use the microphone.");
}

TEST_F(SystemEngine, AnotherMicrophoneRebuildsTheRecogniserForIt) {
  ASSERT_EQ(start("a"), "system");
  wait_events(1);
  stop_and_finish();
  const int created = speech_->created();
  ASSERT_EQ(start("b", std::nullopt, " usb "), "system");
  wait_events(4);
  EXPECT_EQ(speech_->created(), created + 1);
  EXPECT_EQ(host_->open_streams("usb"), 1);
  EXPECT_TRUE(logged("microphone changed; rebuilding the recogniser"));
}

TEST_F(SystemEngine, ExitStopsTheEngineAndPausesOnlyWhenItRuns) {
  dew::stop_at_exit(*stt_, app_);  // no engine thread: no pause
  EXPECT_EQ(clock_->sleepers(), 0);
  ASSERT_EQ(start(), "system");
  wait_events(1);
  auto exiting = std::async(std::launch::async, [&] { dew::stop_at_exit(*stt_, app_); });
  // The engine thread's wind-down pause and the exit's 300 ms pause, which begin in either order
  // and at any distance apart: the clock moves on while one of them sleeps, until the exit returns.
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 10s));
  ASSERT_TRUE(peers::poll_until([&] {
    if (clock_->sleepers() > 0) clock_->advance(10ms);
    return exiting.wait_for(0ms) == std::future_status::ready;
  }, 10s, 1ms)) << "the exit did not return";
  ASSERT_TRUE(peers::poll_until([&] {
    clock_->advance(10ms);  // the wind-down pause, if it began after the exit's
    return events().size() >= 3;
  }, 10s, 1ms));
  EXPECT_EQ(events()[1].second["state"], "stopped");
}

}  // namespace
}  // namespace speech_test

namespace speech_test {
namespace {

TEST_F(SystemEngine, ConcurrentStartsRouteOneDictation) {
  constexpr int kCallers = 6;
  std::vector<std::future<std::expected<std::string, std::string>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] { return start("s" + std::to_string(i)); }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get(), "system");
  settle();
  EXPECT_EQ(speech_->starts(), 1) << "one routed dictation, the others answered with its engine";
  EXPECT_EQ(events().size(), 1u);
  stop_and_finish();
  EXPECT_EQ(wait_events(3)[2].second["kind"], "final");
}

TEST_F(SpeechFixture, TheDefaultEngineAndTheMicrophonesAreAnsweredToThePages) {
  auto app = command_test::make_app();
  ASSERT_TRUE(app.manage(app_));
  // No dictation model can be installed here: the default-engine rule picks the system engine.
  EXPECT_EQ(command_test::text(command_test::call(app, "korvel_dictation_engine")), "\"system\"");
  auto devices = app.invoke("main", "list_voice_input_devices", json::object());
  ASSERT_EQ(devices.wait_for(10s), std::future_status::ready) << "the listing answers";
  const auto listed = json::parse(command_test::text(devices.get()));
  ASSERT_EQ(listed["devices"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["devices"][0]["id"], "mic");
  EXPECT_EQ(listed["devices"][0]["is_system_default"], true);
  EXPECT_EQ(listed["devices"][1]["id"], "usb");
  EXPECT_TRUE(listed.contains("automatic_id")) << listed.dump();
}

}  // namespace
}  // namespace speech_test
