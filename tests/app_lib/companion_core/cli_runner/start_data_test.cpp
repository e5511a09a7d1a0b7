// Start data readers: the folder check, the configuration signature, runtime metadata, prompt
// composition with history and voice notes, compaction bookkeeping and launch support.
#include "app_lib/companion_core/cli_runner/start_data.hpp"

#include <variant>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
namespace cr = app_lib::companion_core::cli_runner;

TEST(LocalDirectories, OnlyPlainAbsoluteFolders) {
  json ok{{"cwd", "/home/u/p"}, {"directories", json::array({"/a", 3, "//server/share", "rel"})}};
  EXPECT_FALSE(cr::check_local_directories(ok).has_value());
  EXPECT_EQ(ok["directories"], json::array({"/a"}));
  json share{{"cwd", "//server/share"}, {"directories", json::array({3})}};
  EXPECT_EQ(cr::check_local_directories(share), "Korvel only works in folders on this computer, not //server/share.");
  EXPECT_EQ(share["directories"], json::array({3}));  // left unchanged
  json relative{{"cwd", ""}, {"working_directory", "src"}};
  EXPECT_EQ(cr::check_local_directories(relative), "Korvel only works in folders on this computer, not src.");
}

TEST(ContentEmptiness, TextAndBlocks) {
  EXPECT_TRUE(cr::is_empty_content(""));
  EXPECT_FALSE(cr::is_empty_content("x"));
  EXPECT_TRUE(cr::is_empty_content(json::array()));
  EXPECT_TRUE(cr::is_empty_content(json::parse(R"([{"type":"text","text":""},{"type":"text"}])")));
  EXPECT_FALSE(cr::is_empty_content(json::parse(R"([{"type":"text","text":""},{"type":"image"}])")));
  EXPECT_FALSE(cr::is_empty_content(nullptr));
}

TEST(ConfigSignature, DifferencesThatSplitRuntimes) {
  json current{{"model", "m"}, {"cli_login_id", ""}, {"runtime_source", "a"}, {"adapter_type", "opencode_cli"}};
  json requested{{"model", "m"}, {"cli_login_id", nullptr}, {"runtime_source", "b"}, {"adapter_type", "opencode_cli"},
                 {"prompt", "ignored"}};
  EXPECT_TRUE(cr::json_values_match(current, requested));
  requested["model"] = "n";
  EXPECT_EQ(cr::differing_config_keys(current, requested), std::vector<std::string>{"model"});
  EXPECT_TRUE(cr::config_matches_allowing_new_session(json{{"model", "m"}},
                                                      json{{"model", "m"}, {"conversation_id", "c"}}));
  EXPECT_FALSE(cr::config_matches_allowing_new_session(json{{"model", "m"}, {"conversation_id", "a"}},
                                                       json{{"model", "m"}, {"conversation_id", "c"}}));
}

TEST(AutoCompaction, DueAtTheExactBounds) {
  json m = json::object();
  EXPECT_FALSE(cr::update_auto_compaction_state(m, 120'000, 200'000));
  EXPECT_TRUE(cr::update_auto_compaction_state(m, 120'001, 200'000));
  EXPECT_EQ(m["_korvel_auto_compaction_pending"], true);
  EXPECT_FALSE(cr::update_auto_compaction_state(m, 0, 200'000));
  EXPECT_FALSE(m.contains("_korvel_auto_compaction_pending"));
  EXPECT_FALSE(cr::update_auto_compaction_state(m, 160'000, 1'000'000));
  EXPECT_TRUE(cr::update_auto_compaction_state(m, 160'001, 1'000'000));

  json after{{"_korvel_auto_compaction_compacted", true}, {"_korvel_auto_compaction_pending", true}};
  EXPECT_FALSE(cr::update_auto_compaction_state(after, 50'000, 100'000));
  EXPECT_EQ(after["_korvel_auto_compaction_baseline"], 50'000);
  EXPECT_FALSE(after.contains("_korvel_auto_compaction_compacted"));
  EXPECT_FALSE(cr::update_auto_compaction_state(after, 89'999, 100'000));
  EXPECT_TRUE(cr::update_auto_compaction_state(after, 90'000, 100'000));

  json running{{"_korvel_auto_compaction_running", true}, {"_korvel_auto_compaction_pending", true}};
  EXPECT_FALSE(cr::update_auto_compaction_state(running, 0, 0));
  EXPECT_TRUE(running.contains("_korvel_auto_compaction_pending"));

  json next{{"compaction_count", 1}};
  cr::carry_compaction_count(json{{"compaction_count", 3}}, next);
  EXPECT_EQ(next["compaction_count"], 3);
  json none = json::object();
  cr::carry_compaction_count(json{{"compaction_count", 0}}, none);
  EXPECT_FALSE(none.contains("compaction_count"));
}

TEST(RuntimeMetadata, BuiltFromStartDataOverThePrevious) {
  json previous{{"_native_subagents_active", 2}, {"model", "old"}, {"compaction_count", 3},
                {"_korvel_auto_compaction_scheduled", true}, {"keep", 1}};
  json data{{"execution_id", "e1"}, {"model", "new"}, {"_native_subagents_active", 0}, {"compaction_count", 1},
            {"is_prewarm", true}, {"prewarm_key", "p"}, {"prewarm_resume", false}, {"message", {{"text", "hi"}}},
            {"images", json::array({{{"data_url", "data:x"}, {"name", "a.png"}}, 5})}};
  const json meta = cr::build_runtime_metadata(previous, data);
  EXPECT_EQ(meta["_native_subagents_active"], 2);
  EXPECT_EQ(meta["model"], "new");
  EXPECT_EQ(meta["keep"], 1);
  EXPECT_EQ(meta["compaction_count"], 3);
  EXPECT_TRUE(meta.contains("_korvel_auto_compaction_timer") && meta["_korvel_auto_compaction_timer"].is_null());
  for (const char* gone : {"_korvel_auto_compaction_scheduled", "message", "is_prewarm", "prewarm_key", "prewarm_resume"})
    EXPECT_FALSE(meta.contains(gone)) << gone;
  EXPECT_EQ(meta["images"], json::parse(R"([{"name":"a.png"},5])"));

  // A warm-up keeps its warm-up keys; a first start has no previous metadata.
  const json warm = cr::build_runtime_metadata(nullptr, json{{"execution_id", "prewarm-1"}, {"prewarm_key", "p"}});
  EXPECT_EQ(warm["prewarm_key"], "p");
  EXPECT_EQ(cr::build_runtime_metadata(nullptr, nullptr), json::parse(R"({"_korvel_auto_compaction_timer":null})"));
}

TEST(RuntimeMetadata, SmallEdits) {
  EXPECT_EQ(cr::mark_metadata_ready(json{{"a", 1}}, json{{"runtime_ready", "true"}, {"runtime_storage_key", nullptr}}),
            json::parse(R"({"a":1,"runtime_ready":false,"runtime_storage_key":null})"));
  EXPECT_EQ(cr::mark_metadata_ready(json{{"a", 1}}, json{{"runtime_ready", true}})["runtime_ready"], true);

  const json consumed = cr::prewarm_consumed_metadata(
      json{{"is_prewarm", true}, {"prewarm_key", "p"}, {"prewarm_resume", true}, {"message", "m"}}, "e1", "s1");
  EXPECT_EQ(consumed, json::parse(R"({"cli_session_id":"s1","execution_id":"e1","prewarm_resume":true})"));
  EXPECT_EQ(cr::prewarm_consumed_metadata(json(3), "e", "s"), json::parse(R"({"cli_session_id":"s","execution_id":"e"})"));

  const json frame{{"type", "execution.prompt_delivered"}, {"data", {{"resume_fallback", true}}}};
  EXPECT_EQ(cr::carry_resume_fallback(json::object(), frame)["_korvel_resume_fallback"], true);
  EXPECT_FALSE(cr::carry_resume_fallback(json::object(), json{{"data", json::object()}}).contains("_korvel_resume_fallback"));

  json meta{{"_korvel_resume_fallback", true}};
  cr::set_metadata_session(meta, "s2", false);
  EXPECT_EQ(meta, json::parse(R"({"cli_session_id":"s2"})"));
  cr::set_metadata_session(meta, "s3", true);
  EXPECT_EQ(meta["_korvel_resume_fallback"], true);
}

TEST(StartDataReaders, ResumeAndParentIds) {
  EXPECT_TRUE(cr::is_resume_or_followup(json{{"prewarm_resume", true}, {"is_followup_to_active_runtime", false}}));
  EXPECT_TRUE(cr::is_resume_or_followup(json{{"is_followup_to_active_runtime", true}}));
  EXPECT_FALSE(cr::is_resume_or_followup(json{{"is_followup_to_active_runtime", "true"}}));
  EXPECT_EQ(cr::resume_session_id(json{{"resume", true}}, "s"), "s");
  EXPECT_EQ(cr::resume_session_id(json{{"resume", 1}}, "s"), "");
  const json warm{{"is_prewarm", true}, {"prewarm_resume", true}, {"native_parent_execution_id", "parent"}};
  EXPECT_EQ(cr::prewarm_resume_parent_id(warm, "own"), "parent");
  EXPECT_EQ(cr::prewarm_resume_parent_id(json{{"is_prewarm", true}, {"native_parent_execution_id", "parent"}}, "own"),
            "own");
}

TEST(RuntimeMatches, WarmAndBusyRuntimes) {
  const std::optional<std::string> key = "pk";
  const json meta{{"model", "m"}};
  const cr::WarmRuntimeView warm{true, "prewarm-1", &key, "p", "a", &meta};
  const json start{{"model", "m"}, {"conversation_id", "c"}};
  EXPECT_TRUE(cr::prewarm_config_matches(warm, key, "p", "a", start));
  EXPECT_FALSE(cr::prewarm_config_matches(warm, std::string("other"), "p", "a", start));
  EXPECT_FALSE(cr::prewarm_config_matches(warm, key, "p", "b", start));
  auto short_id = warm;
  short_id.execution_id = "prewarm";
  EXPECT_FALSE(cr::prewarm_config_matches(short_id, key, "p", "a", start));
  // The warm runtime had a conversation (even null): the start's conversation is a difference.
  const json had{{"model", "m"}, {"conversation_id", nullptr}};
  auto with_null = warm;
  with_null.metadata = &had;
  EXPECT_FALSE(cr::prewarm_config_matches(with_null, key, "p", "a", start));

  EXPECT_TRUE(cr::busy_runtime_matches(true, false, "p", "a", meta, "p", "a", json{{"model", "m"}}));
  EXPECT_FALSE(cr::busy_runtime_matches(true, true, "p", "a", meta, "p", "a", json{{"model", "m"}}));
  EXPECT_FALSE(cr::busy_runtime_matches(true, false, "p", "a", meta, "p", "a", json{{"model", "n"}}));
  EXPECT_TRUE(cr::session_keys_only_added({"model"}, json::object(), json{{"model", 1}}));
  EXPECT_FALSE(cr::session_keys_only_added({}, json::object(), json::object()));
}

TEST(PromptHistory, WrapsTheReplayedTurns) {
  json data{{"prompt", "Do it"},
            {"prior_messages", json::array({{{"role", "assistant"}, {"text", "  word  "}}, {{"text", "second"}},
                                            {{"role", nullptr}, {"text", ""}}})}};
  const std::string fresh =
      "The following history is from earlier in this conversation, before a fresh session started. It is provided "
      "as context only \u2014 do not respond to it directly. Your actual task is in the current-message block that "
      "follows below.";
  EXPECT_EQ(cr::compose_prompt_with_history(data),
            "<conversation_history from_previous_session=\"true\">\n" + fresh +
                "\n\n[assistant] word\n[user] second\n</conversation_history>\n\n<current_message>\nDo it\n"
                "</current_message>");
  data["prior_messages_reason"] = "model_switch";
  EXPECT_NE(cr::compose_prompt_with_history(data).find(
                "The following is a conversation from a previous session with a different model. It is"),
            std::string::npos);
  data["prior_messages_reason"] = "MODEL_SWITCH";
  EXPECT_NE(cr::compose_prompt_with_history(data).find(fresh), std::string::npos);

  struct Case {
    json data;
    std::string prompt;
  };
  for (const auto& c : std::vector<Case>{
           {json{{"prompt", "p"}, {"prior_messages", json::array({{{"role", 3}, {"text", "x"}}})}}, "p"},
           {json{{"prompt", "p"}, {"prior_messages", json::array({"text"})}}, "p"},
           {json{{"prompt", "p"}, {"prior_messages", json::array()}}, "p"},
           {json{{"prompt", "p"}, {"prior_messages", "x"}}, "p"},
           {json{{"agent_prompt", nullptr}, {"prompt", "p"}}, ""},
           {json{{"agent_prompt", "a"}, {"prompt", "p"}}, "a"},
       }) {
    EXPECT_EQ(cr::compose_prompt_with_history(c.data), c.prompt) << c.data.dump();
  }
  const std::string with_null_role = cr::compose_prompt_with_history(
      json{{"prompt", "p"}, {"prior_messages", json::array({{{"role", nullptr}, {"text", "word"}}})}});
  EXPECT_NE(with_null_role.find("\n[user] word\n"), std::string::npos);
}

TEST(VoiceNotes, ReadinessAndSpokenReplyNotes) {
  cr::VoiceNoteInputs inputs;
  inputs.readiness = {{"zh", cr::VoiceDownloading{40}}, {"de", cr::VoiceWaiting{}}, {"fr", cr::VoiceFailed{}}};
  inputs.installed = [](const std::string& code) { return code == "fr"; };
  inputs.voice_name = [](const std::string& code) { return code == "de" ? std::string("German") : std::string("Chinese"); };
  const json data{{"prompt_source", "voice"}};
  EXPECT_EQ(cr::voice_language_note("Hello", data, inputs),
            "<korvel_voice_languages>Reply voices not ready yet on this computer: German (waiting to download); "
            "Chinese (downloading, 40%). Until a language's voice is ready, a reply in it is read aloud by the English "
            "voice. Until the Chinese voice is ready, Chinese is not read aloud. If the user speaks such a language, "
            "say briefly that its voice is still being prepared.</korvel_voice_languages>\n\nHello");
  inputs.read_aloud = true;
  EXPECT_EQ(cr::voice_language_note("", data, inputs), "");
  EXPECT_EQ(cr::voice_language_note("Hi", json{{"prompt_source", 1}}, inputs), "Hi");

  inputs.readiness.clear();
  inputs.voice_languages = {"en", "de", "fr"};
  inputs.preferred_languages = {"pl", "de", "en"};
  inputs.language_name = [](const std::string& code) -> std::optional<std::string> {
    if (code == "en") return "English";
    if (code == "de") return "German";
    return std::nullopt;
  };
  EXPECT_EQ(cr::voice_language_note("Hi", data, inputs),
            "Hi\n\n<korvel_spoken_reply_language>The reply to this spoken request is read aloud, and Korvel's voice "
            "speaks only English, German and fr. If the user spoke this request in any other language, reply in "
            "German. The first time you do so in this conversation, open that reply with one short sentence in "
            "German saying you cannot speak their language yet, so you answer in German, like \"I can't speak Polish "
            "yet, so I'll answer in English.\" If an earlier reply in this conversation already said it, do not say "
            "it again.</korvel_spoken_reply_language>");
}

TEST(AutoCompaction, OutcomeEvents) {
  EXPECT_TRUE(std::holds_alternative<cr::CompactionCompleted>(
      cr::compaction_failure_text(json{{"type", "korvel.compaction.completed"}})));
  auto failed = cr::compaction_failure_text(json{{"type", "korvel.compaction.failed"}, {"error", 5}});
  ASSERT_TRUE(std::holds_alternative<cr::CompactionFailed>(failed));
  EXPECT_EQ(std::get<cr::CompactionFailed>(failed).error, "Compaction failed");
  failed = cr::compaction_failure_text(json{{"type", "korvel.compaction.failed"}, {"error", ""}});
  EXPECT_EQ(std::get<cr::CompactionFailed>(failed).error, "");
  EXPECT_TRUE(std::holds_alternative<cr::CompactionNone>(cr::compaction_failure_text(json{{"type", 1}})));
}

TEST(LaunchSupport, AdapterModeCatalogueAndProgramName) {
  EXPECT_EQ(cr::prepared_adapter_mode_is_server(std::nullopt), std::nullopt);
  EXPECT_EQ(cr::prepared_adapter_mode_is_server("server"), true);
  EXPECT_EQ(cr::prepared_adapter_mode_is_server("Server"), false);
  const json catalogue = json::parse(R"({"claude_cli":[{"id":"m","image_input":true},{"id":"m","image_input":false},
      {"id":"n","image_input":null}],"codex_cli":{}})");
  EXPECT_EQ(cr::model_supports_image_input(catalogue, "claude_cli", "m"), true);
  EXPECT_EQ(cr::model_supports_image_input(catalogue, "claude_cli", "n"), std::nullopt);
  EXPECT_EQ(cr::model_supports_image_input(catalogue, "codex_cli", "m"), std::nullopt);
  EXPECT_EQ(cr::model_supports_image_input(nullptr, "claude_cli", "m"), std::nullopt);
  EXPECT_EQ(cr::last_path_segment("/usr/bin/claude"), "claude");
  EXPECT_EQ(cr::last_path_segment("dir/"), "");
  EXPECT_EQ(cr::last_path_segment("claude"), "claude");
  EXPECT_EQ(cr::last_path_segment(std::nullopt), std::nullopt);
}

}  // namespace
