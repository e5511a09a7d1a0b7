#include "app_lib/lib/voice_replies.hpp"

#include <gtest/gtest.h>

#include "base/json/text.hpp"

namespace {

namespace lib = app_lib::lib;

TEST(VoiceReplies, SoundElsewhereAndSystemSpeechKeepEveryKey) {
  EXPECT_EQ(lib::serialize_sound_elsewhere({}), R"({"playing":false,"microphone":false})");
  EXPECT_EQ(lib::serialize_sound_elsewhere({true, false}), R"({"playing":true,"microphone":false})");
  EXPECT_EQ(lib::serialize_system_speech_status({}), R"({"ready":false,"locale":null,"error":null})");
  EXPECT_EQ(lib::serialize_system_speech_status({true, "de-DE", std::nullopt}),
            R"({"ready":true,"locale":"de-DE","error":null})");
  EXPECT_EQ(lib::serialize_system_speech_status({false, std::nullopt, "no recogniser for \"xx\""}),
            R"({"ready":false,"locale":null,"error":"no recogniser for \"xx\""})");
}

TEST(VoiceReplies, WakeRepliesLeaveOutWhatTheyLack) {
  struct Case {
    const char* name;
    lib::WakeCommandReply reply;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"start acknowledgement",
       {"command-ack", "cap-1", "wake-start", "accepted", "cap-1", 1u, {}, {}, {}, {}, {}},
       R"({"type":"command-ack","request_id":"cap-1","command":"wake-start","disposition":"accepted","capture_id":"cap-1","active_segment_id":1})"},
      {"stop acknowledgement",
       {"command-ack", "5d0f1c9e-3c2b-4b8e-9a51-2f0e6f3d7c11", "wake-stop", "duplicate", "inactive", {}, {}, {}, {1u}, {}, {}},
       R"({"type":"command-ack","request_id":"5d0f1c9e-3c2b-4b8e-9a51-2f0e6f3d7c11","command":"wake-stop","disposition":"duplicate","capture_id":"inactive","finalizing_segment_ids":[1]})"},
      {"every key",
       {"error", "r", "wake-start", "rejected", "c", 2u, 3u, 4u, {5u, 6u}, "busy", "wait"},
       R"({"type":"error","request_id":"r","command":"wake-start","disposition":"rejected","capture_id":"c","active_segment_id":2,"last_event_seq":3,"finalizing_segment_id":4,"finalizing_segment_ids":[5,6],"code":"busy","message":"wait"})"},
      {"only the required keys", {"t", "r", "c", "d", {}, {}, {}, {}, {}, {}, {}},
       R"({"type":"t","request_id":"r","command":"c","disposition":"d"})"},
      {"zero values are values", {"t", "r", "c", "d", "", 0u, 0u, 0u, {0u}, "", ""},
       R"({"type":"t","request_id":"r","command":"c","disposition":"d","capture_id":"","active_segment_id":0,"last_event_seq":0,"finalizing_segment_id":0,"finalizing_segment_ids":[0],"code":"","message":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lib::serialize_wake_command_reply(c.reply), c.text);
  }
}

TEST(VoiceReplies, SystemVoiceSpeakPassesAnEmptyVoiceAndTheUtteranceUnchanged) {
  struct Call {
    std::string text, voice;
    std::optional<std::string> utterance;
  };
  std::vector<Call> calls;
  lib::SpeakThreadSpawner speaker = [&](const std::string& text, const std::string& voice,
                                        const std::optional<std::string>& utterance)
      -> std::expected<void, std::string> {
    calls.push_back({text, voice, utterance});
    if (text == "fail") return std::unexpected(std::string("spawn windows tts speak thread: no threads"));
    return {};
  };
  EXPECT_TRUE(lib::system_voice_speak(speaker, "hello", std::nullopt, std::nullopt));
  EXPECT_TRUE(lib::system_voice_speak(speaker, "again", "voice-2", "u-7"));
  auto failed = lib::system_voice_speak(speaker, "fail", std::nullopt, "u-8");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "spawn windows tts speak thread: no threads");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].voice, "");
  EXPECT_EQ(calls[0].utterance, std::nullopt);
  EXPECT_EQ(calls[1].voice, "voice-2");
  EXPECT_EQ(calls[1].utterance, "u-7");
}

TEST(VoiceReplies, ClearHistoryAndWarmUpPassFailuresOnUnchanged) {
  EXPECT_TRUE(lib::clear_dictation_history([] { return std::expected<void, std::string>(); }));
  auto cleared = lib::clear_dictation_history(
      [] { return std::expected<void, std::string>(std::unexpected(std::string("Permission denied (os error 13)"))); });
  EXPECT_EQ(cleared.error(), "Permission denied (os error 13)");

  std::vector<std::string> sent;
  auto ok = lib::warm_up_voice_helper([&](const base::json::Value& request) -> std::expected<base::json::Value, std::string> {
    sent.push_back(base::json::dump(request));
    return base::json::Value{{"kind", "ready"}};
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(sent, std::vector<std::string>{R"({"kind":"warm"})"});
  auto unavailable = lib::warm_up_voice_helper(
      [](const base::json::Value&) -> std::expected<base::json::Value, std::string> {
        return std::unexpected(std::string("Korvel voice helper unavailable."));
      });
  EXPECT_EQ(unavailable.error(), "Korvel voice helper unavailable.");
}

}  // namespace
