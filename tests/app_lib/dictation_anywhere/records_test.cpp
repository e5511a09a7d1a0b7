#include "app_lib/dictation_anywhere/records.hpp"

#include <gtest/gtest.h>

#include "app_lib/lib/record_cases.hpp"
#include "base/json/record.hpp"

namespace {

namespace da = app_lib::dictation_anywhere;
using records_test::expect_reads;

TEST(RecordingId, LettersDigitsDashAndUnderscoreUpToSixtyFour) {
  const std::string longest(64, 'a');
  for (std::string id : {longest, std::string("0-9_aZ"), std::string("x")}) EXPECT_TRUE(da::check_recording_id(id)) << id;
  for (std::string id : {std::string(65, 'a'), std::string(), std::string("a b"), std::string("a.b"),
                         std::string("a/b"), std::string("caf\xc3\xa9")}) {
    auto checked = da::check_recording_id(id);
    ASSERT_FALSE(checked) << id;
    EXPECT_EQ(checked.error(), "invalid_recording_id");
  }
}

TEST(DeliverRequest, ObjectAndArrayFormsWithTheirDefaults) {
  const da::DeliverRequest minimal{.recording_id = "r1", .text = "hi", .auto_paste = true};
  da::DeliverRequest full{"r1", "hi", {{"Tidy", "Fix grammar"}}, false, {"codex"}, true,
                          {{"c1", "s1", "/tmp/a.mp4", 5, 1500}}, "/tmp"};
  expect_reads<da::DeliverRequest>({
      {R"({"recording_id":"r1","text":"hi","auto_paste":true})", minimal},
      {R"({"recording_id":"r1","text":"hi","auto_paste":true,"screen_recording_folder":null,"extra":1})", minimal},
      {R"(["r1","hi",[],true])", minimal},
      {R"(["r1","hi",[["Tidy","Fix grammar"]],false,["codex"],true,[["c1","s1","/tmp/a.mp4",5,1500]],"/tmp"])", full},
      {R"({"recording_id":"r1","text":"hi","prompts":[{"name":"Tidy","instruction":"Fix grammar"}],"auto_paste":false,
          "connected_runtimes":["codex"],"late":true,"screen_recordings":[{"clip_id":"c1","attention_session_id":"s1",
          "original_path":"/tmp/a.mp4","started_ms":5,"duration_ms":1500}],"screen_recording_folder":"/tmp"})",
       full},
      {R"({"recording_id":"r1","text":"hi"})", {}, "missing field `auto_paste`"},
      {R"({"auto_paste":true})", {}, "missing field `recording_id`"},
      {R"(["r1","hi"])", {}, "invalid length 3, expected struct DeliverRequest with 8 elements"},
      {R"(["r1","hi",[],true,[],false,[],null,1])", {}, "invalid length 9, expected fewer elements in array"},
      {R"({"recording_id":"r1","text":"hi","auto_paste":true,"prompts":null})", {},
       "invalid type: null, expected a sequence"},
      {R"("r1")", {}, R"(invalid type: string "r1", expected struct DeliverRequest)"},
      {R"({"recording_id":"r1","text":"hi","auto_paste":true,"prompts":[["only"]]})", {},
       "invalid length 1, expected struct AiPrompt with 2 elements"},
      {R"({"recording_id":"r1","text":"hi","auto_paste":true,"prompts":[5]})", {},
       "invalid type: integer `5`, expected struct AiPrompt"},
  });
}

TEST(ScreenRecording, TimesAreWholeNonNegativeNumbers) {
  const auto with_start = [](std::string start) {
    return R"({"clip_id":"c","attention_session_id":"s","original_path":"/p","started_ms":)" + start +
           R"(,"duration_ms":1})";
  };
  expect_reads<da::ScreenRecording>({
      {with_start("5"), da::ScreenRecording{"c", "s", "/p", 5, 1}},
      {with_start("18446744073709551615"), da::ScreenRecording{"c", "s", "/p", UINT64_MAX, 1}},
      {with_start("-1"), {}, "invalid value: integer `-1`, expected u64"},
      {with_start("1.5"), {}, "invalid type: floating point `1.5`, expected u64"},
      {with_start("5.0"), {}, "invalid type: floating point `5.0`, expected u64"},
      {R"({"clip_id":"c","original_path":"/p","started_ms":1,"duration_ms":1})", {},
       "missing field `attention_session_id`"},
      {R"(["c","s","/p",1])", {}, "invalid length 4, expected struct ScreenRecording with 5 elements"},
  });
}

TEST(DeliveryOutcome, WritesEveryKeyInOrderWithNulls) {
  da::DeliveryOutcome copied{.recording_id = "r1",
                                     .delivery = da::DeliveryState::Copied,
                                     .delivery_code = "auto_paste_off",
                                     .ai = da::AiState::NotImproved,
                                     .raw_chars = 3,
                                     .delivered_chars = 3,
                                     .screen_recordings = 2};
  EXPECT_EQ(da::delivery_result_json(copied),
            R"({"recording_id":"r1","history_id":null,"delivery":"copied","delivery_code":"auto_paste_off",)"
            R"("ai":"not_improved","ai_code":null,"raw_chars":3,"delivered_chars":3,"images":0,"images_pasted":0,)"
            R"("screen_recordings":2,"recording_files_offered":0})");
  for (auto [state, text] : {std::pair{da::DeliveryState::Pending, "pending"},
                             {da::DeliveryState::Pasted, "pasted"},
                             {da::DeliveryState::Failed, "failed"}})
    EXPECT_EQ(da::delivery_word(state), text);
  for (auto [state, text] : {std::pair{da::AiState::Off, "off"}, {da::AiState::Pending, "pending"},
                             {da::AiState::Ok, "ok"}, {da::AiState::Interrupted, "interrupted"}})
    EXPECT_EQ(da::ai_word(state), text);
}

}  // namespace
