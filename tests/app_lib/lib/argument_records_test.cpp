#include "app_lib/lib/argument_records.hpp"

#include <gtest/gtest.h>

#include "app_lib/lib/record_cases.hpp"

namespace {

namespace lib = app_lib::lib;
using records_test::parse;
using records_test::ReadCase;

// The invalid-arguments error of `reader` for `args`, or "" when the argument was read.
template <class Reader>
std::string arg_error(Reader reader, std::string_view command, std::string_view key, std::string_view args) {
  auto got = reader(command, key, parse(args));
  return got ? std::string() : got.error();
}

TEST(StepWait, FiveOrSixElementsAndTheDefaultAttempt) {
  const lib::StepWait five{"p", "e", "s", 2, 9, 1};
  const lib::StepWait six{"p", "e", "s", 2, 9, 4};
  records_test::expect_reads<lib::StepWait>({
      {R"({"presentationId":"p","executionId":"e","stepId":"s","displayId":2,"ownerEpoch":9})", five},
      {R"({"presentationId":"p","executionId":"e","stepId":"s","displayId":2,"ownerEpoch":9,"playbackAttempt":4})", six},
      {R"(["p","e","s",2,9])", five},
      {R"(["p","e","s",2,9,4])", six},
      {R"(["p","e","s",2])", {}, "invalid length 4, expected struct StepWait with 6 elements"},
      {R"(["p","e","s",2,9,4,5])", {}, "invalid length 7, expected fewer elements in array"},
      {R"({"presentationId":"p","executionId":"e","stepId":"s","displayId":4294967296,"ownerEpoch":9})", {},
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"presentationId":"p","executionId":"e","stepId":"s","displayId":2})", {}, "missing field `ownerEpoch`"},
      {R"({"presentationId":"p","executionId":"e","stepId":"s","displayId":2,"ownerEpoch":9,"playbackAttempt":null})",
       {}, "invalid type: null, expected u64"},
      {"7", {}, "invalid type: integer `7`, expected struct StepWait"},
  });
  records_test::expect_text_error<lib::StepWait>(R"({"stepId":"a","stepId":"b"})", "duplicate field `stepId`");
  EXPECT_EQ(arg_error(lib::parse_step_wait, "await_presentation_step", "progress", R"({"progress":["p","e","s",2]})"),
            "invalid args `progress` for command `await_presentation_step`: invalid length 4, expected struct "
            "StepWait with 6 elements");
  EXPECT_EQ(arg_error(lib::parse_step_wait, "await_presentation_step", "progress", R"({"progress":["p","e","s",2,9]})"), "");
}

TEST(ForegroundInteraction, SevenFieldsWithAnyParams) {
  const lib::ForegroundInteraction with_object{"p", "e", "s", 1, 2, "click", base::json::Value{{"x", 1}}};
  const lib::ForegroundInteraction with_null{"p", "e", "s", 1, 2, "skip", base::json::Value()};
  records_test::expect_reads<lib::ForegroundInteraction>({
      {R"({"presentationId":"p","executionId":"e","stepId":"s","displayId":1,"ownerEpoch":2,"action":"click","params":{"x":1}})",
       with_object},
      {R"(["p","e","s",1,2,"skip",null])", with_null},
      {R"({"presentationId":"p","executionId":"e","stepId":"s","displayId":1,"ownerEpoch":2,"action":"click"})", {},
       "missing field `params`"},
      {R"(["p","e","s",1,2,"skip"])", {}, "invalid length 6, expected struct ForegroundInteraction with 7 elements"},
      {R"({"presentationId":"p","executionId":"e","stepId":"s","displayId":1,"ownerEpoch":2,"action":5,"params":1})",
       {}, "invalid type: integer `5`, expected a string"},
      // Unlike the other records, a member it does not know is refused.
      {R"({"presentationId":"p","executionId":"e","stepId":"s","displayId":1,"ownerEpoch":2,"action":"click","params":{"x":1},"debug":true})",
       {},
       "unknown field `debug`, expected one of `presentationId`, `executionId`, `stepId`, `displayId`, `ownerEpoch`, "
       "`action`, `params`"},
  });
}

TEST(AttachmentRequest, TwoToFourElementsWithDefaults) {
  const lib::AttachmentRequest minimal{"rec", true, {}, std::nullopt};
  const lib::AttachmentRequest full{"rec", false, {{"c1", "s1", "/tmp/a.mp4", 5, 7}}, "/tmp"};
  records_test::expect_reads<lib::AttachmentRequest>({
      {R"({"recording_id":"rec","auto_paste":true})", minimal},
      {R"({"recording_id":"rec","auto_paste":true,"screen_recording_folder":null})", minimal},
      {R"(["rec",true])", minimal},
      {R"(["rec",false,[["c1","s1","/tmp/a.mp4",5,7]],"/tmp"])", full},
      {R"({"recording_id":"rec","auto_paste":false,"screen_recordings":[{"clip_id":"c1","attention_session_id":"s1","original_path":"/tmp/a.mp4","started_ms":5,"duration_ms":7}],"screen_recording_folder":"/tmp"})",
       full},
      {R"({"recording_id":"rec","auto_paste":true,"screen_recordings":[{"path":"/tmp/a.mp4"}]})", {},
       "missing field `clip_id`"},
      {R"(["rec"])", {}, "invalid length 1, expected struct AttachmentRequest with 4 elements"},
      {R"(["rec",true,[],null,1])", {}, "invalid length 5, expected fewer elements in array"},
      {R"({"recordingId":"rec","auto_paste":true})", {}, "missing field `recording_id`"},
      {R"({"recording_id":"rec","auto_paste":"yes"})", {}, R"(invalid type: string "yes", expected a boolean)"},
      {R"({"recording_id":"rec","auto_paste":true,"screen_recordings":{}})", {}, "invalid type: map, expected a sequence"},
  });
}

TEST(ScreenshotAreaRequest, ExactlyFiveValuesWithAnIntegralDisplay) {
  const lib::ScreenshotAreaRequest area{2, 10.0, 20.5, 300, 400};
  records_test::expect_reads<lib::ScreenshotAreaRequest>({
      {"[2,10,20.5,300,400]", area},
      {R"({"display_id":2,"x":10,"y":20.5,"width":300,"height":400,"note":"x"})", area},
      {"[2,10,20.5,300]", {}, "invalid length 4, expected struct ScreenshotAreaRequest with 5 elements"},
      {"[2,10,20.5,300,400,1]", {}, "invalid length 6, expected fewer elements in array"},
      {"[-1,10,20.5,300,400]", {}, "invalid value: integer `-1`, expected u32"},
      {"[1.5,10,20.5,300,400]", {}, "invalid type: floating point `1.5`, expected u32"},
      {"[2.0,10,20.5,300,400]", {}, "invalid type: floating point `2.0`, expected u32"},
      {R"({"display_id":2,"x":"10","y":0,"width":1,"height":1})", {}, R"(invalid type: string "10", expected f64)"},
      {R"({"display_id":2,"x":10,"y":0,"width":1})", {}, "missing field `height`"},
      {R"("area")", {}, R"(invalid type: string "area", expected struct ScreenshotAreaRequest)"},
      {"null", {}, "invalid type: null, expected struct ScreenshotAreaRequest"},
  });
  records_test::expect_text_error<lib::ScreenshotAreaRequest>(R"({"x":1,"x":2})", "duplicate field `x`");
}

TEST(TerminalCreateRequest, OptionalFieldsAndRanges) {
  const lib::TerminalCreateRequest bare{"s1", {}, {}, {}, {}};
  const lib::TerminalCreateRequest full{"s1", "/home/u", "bash", 65535, 80};
  records_test::expect_reads<lib::TerminalCreateRequest>({
      {R"({"session_id":"s1"})", bare},
      {R"({"session_id":"s1","cwd":null,"command":null,"rows":null,"cols":null})", bare},
      {R"(["s1",null,null,null,null])", bare},
      {R"(["s1","/home/u","bash",65535,80])", full},
      {R"(["s1"])", {}, "invalid length 1, expected struct TerminalCreateRequest with 5 elements"},
      {R"({"session_id":"s1","rows":65536})", {}, "invalid value: integer `65536`, expected u16"},
      {R"({"cwd":"/"})", {}, "missing field `session_id`"},
      {R"({"session_id":1})", {}, "invalid type: integer `1`, expected a string"},
  });
  EXPECT_EQ(arg_error(lib::parse_terminal_create_request, "terminal_create", "req", R"({"req":{"cwd":"/"}})"),
            "invalid args `req` for command `terminal_create`: missing field `session_id`");
  EXPECT_EQ(arg_error(lib::parse_terminal_create_request, "terminal_restart", "req", "{}"),
            "invalid args `req` for command `terminal_restart`: command terminal_restart missing required key req");
}

TEST(MailComposeDraftRequest, ThreeToFiveValues) {
  const lib::MailComposeDraftRequest plain{"a@example.com", "Hi", "Body", {}, {}};
  const lib::MailComposeDraftRequest placed{"a@example.com", "Hi", "Body", 2, "left"};
  records_test::expect_reads<lib::MailComposeDraftRequest>({
      {R"(["a@example.com","Hi","Body"])", plain},
      {R"(["a@example.com","Hi","Body",null])", plain},
      {R"(["a@example.com","Hi","Body",2,"left"])", placed},
      {R"({"to":"a@example.com","subject":"Hi","body":"Body","screen_id":2,"placement":"left"})", placed},
      {R"(["a@example.com","Hi"])", {}, "invalid length 2, expected struct MailComposeDraftRequest with 5 elements"},
      {R"({"to":"a@example.com","body":"Body"})", {}, "missing field `subject`"},
      {R"({"to":"a","subject":"b","body":"c","screen_id":-2})", {}, "invalid value: integer `-2`, expected u32"},
  });
}

TEST(ChoiceArguments, NamesExactlyFromTextOrOneKeyObject) {
  using lib::ClaudeSetting;
  using lib::PointerControlPolicy;
  records_test::expect_reads<ClaudeSetting>({
      {R"("quickEntry")", ClaudeSetting::quick_entry},
      {R"({"quickEntry":null})", ClaudeSetting::quick_entry},
      {R"("voice")", ClaudeSetting::voice},
      {R"("QuickEntry")", {}, "unknown variant `QuickEntry`, expected `quickEntry` or `voice`"},
      {R"({})", {}, "invalid value: map, expected map with a single key"},
      {R"({"voice":null,"quickEntry":null})", {}, "invalid value: map, expected map with a single key"},
      {R"({"voice":1})", {}, "invalid type: integer `1`, expected unit"},
  });
  records_test::expect_reads<PointerControlPolicy>({
      {R"("always_allow")", PointerControlPolicy::always_allow},
      {R"({"never_allow":null})", PointerControlPolicy::never_allow},
      {"3", {}, "invalid type: integer `3`, expected string or map"},
      {R"("ask")", {}, "unknown variant `ask`, expected one of `ask_every_task`, `always_allow`, `never_allow`"},
  });
  EXPECT_EQ(arg_error(lib::parse_pointer_control_policy_argument, "set_pointer_control_policy", "policy",
                      R"({"policy":3})"),
            "invalid args `policy` for command `set_pointer_control_policy`: invalid type: integer `3`, expected "
            "string or map");
  EXPECT_EQ(arg_error(lib::parse_claude_setting_argument, "turn_off_claude_app_shortcut", "setting",
                      R"({"setting":"voice"})"),
            "");
  EXPECT_EQ(lib::name_of(ClaudeSetting::quick_entry), "quickEntry");
  EXPECT_EQ(lib::name_of(PointerControlPolicy::ask_every_task), "ask_every_task");
}

TEST(AnswerRecords, TerminalSessionAndMailDraft) {
  EXPECT_EQ(lib::terminal_session_json({"s1", "running", "C:\\Users\\u", "claude \"x\""}),
            R"({"session_id":"s1","status":"running","cwd":"C:\\Users\\u","command":"claude \"x\""})");
  EXPECT_EQ(lib::serialize_mail_draft_result({"draft_opened", "Mail", "a@example.com", "Hi", std::nullopt}),
            R"({"status":"draft_opened","target_app":"Mail","recipient":"a@example.com","subject":"Hi","window_placement":null})");
  EXPECT_EQ(lib::serialize_mail_draft_result({"draft_opened", "Mail", "a", "b", base::json::Value{{"y", 1}, {"x", 2}}}),
            R"({"status":"draft_opened","target_app":"Mail","recipient":"a","subject":"b","window_placement":{"x":2,"y":1}})");
}

}  // namespace
