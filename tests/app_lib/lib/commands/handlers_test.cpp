// The commands of the program's own table: what each answers and does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <unistd.h>

#include "app_lib/companion_core/dictation_polish/host.hpp"
#include "app_lib/debug_log.hpp"
#include "app_lib/companion_core/terminal_pty/terminal_pty.hpp"
#include "app_lib/first_run_rehearsal.hpp"
#include "app_lib/lib/activity_register.hpp"
#include "app_lib/lib/window_roles.hpp"
#include "app_lib/owner/owner.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "app_lib/lib/commands/device_id.hpp"
#include "app_lib/dictation_anywhere/pipeline.hpp"
#include "app_lib/lib/commands/voice_replies.hpp"
#include "platform/registry.hpp"
#include "app_lib/shared/model_assets/digest.hpp"

namespace {

namespace stdfs = std::filesystem;
using command_test::call;
using command_test::text;
using nlohmann::json;

// A private data folder: XDG_CONFIG_HOME points into a fresh temporary folder.
class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::temp_directory_path() /
            fmt::format("korvel-commands-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  stdfs::path data_dir() const { return root_ / "ai.korvel.desktop"; }
  void write(const std::string& name, const std::string& content) {
    stdfs::create_directories(data_dir());
    std::ofstream(data_dir() / name) << content;
  }
  stdfs::path root_;
  shell::App app_ = command_test::make_app();
};

TEST(DispatcherCommands, DebugLineAndCardCapabilities) {
  shell::App app = command_test::make_app();
  EXPECT_EQ(text(call(app, "dbg_log", json{{"msg", ""}})), "null");
  EXPECT_EQ(text(call(app, "dbg_log", json::object())),
            "error: invalid args `msg` for command `dbg_log`: command dbg_log missing required key msg");
  for (const char* window : {"main", "setup", "display-2", "pin-ab12"})
    EXPECT_EQ(text(call(app, "first_run_card_window_capabilities", std::vector<std::uint8_t>{}, window)),
              "{\"nativeGlass\":false}");
}

TEST(PlatformCommands, FixedAnswers) {
  shell::App app = command_test::make_app();
  EXPECT_EQ(text(call(app, "korvel_platform_capabilities")),
            "{\"requires_accessibility_permission\":false,\"requires_screen_recording_permission\":false,"
            "\"microphone_permission_style\":\"system_settings\",\"supports_hotkeys\":true,\"supports_dictation\":true,"
            "\"supports_screen_capture\":true,\"requires_input_consent\":true}");
  EXPECT_EQ(text(call(app, "get_macos_major_version")), "null");
  EXPECT_EQ(text(call(app, "dev_reset_tcc_for_step", json{{"step", "microphone"}})), "null");
  EXPECT_EQ(text(call(app, "dev_reset_tcc_for_step", json::object())),
            "error: invalid args `step` for command `dev_reset_tcc_for_step`: command dev_reset_tcc_for_step missing "
            "required key step");
  EXPECT_EQ(text(call(app, "lower_overlay_for_system_dialog")), "null");
}

TEST(PlatformCommands, AccountName) {
  shell::App app = command_test::make_app();
  ::setenv("USER", "ada", 1);
  ::setenv("USERNAME", "other", 1);
  EXPECT_EQ(text(call(app, "get_os_account_name", json{{"window", "x"}})), "\"ada\"");
  ::unsetenv("USER");
  EXPECT_EQ(text(call(app, "get_os_account_name")), "\"other\"");
  ::unsetenv("USERNAME");
  EXPECT_EQ(text(call(app, "get_os_account_name")), "\"\"");
}

TEST(PlatformCommands, PrivacyPaneOpensOnlySettingsAddresses) {
  shell::App app = command_test::make_app();
  EXPECT_EQ(text(call(app, "open_privacy_pane", json{{"url", "https://example.com/"}})),
            "error: refusing to open non-settings URL: https://example.com/");
  EXPECT_EQ(text(call(app, "open_privacy_pane", json{{"url", "ms-settings"}})),
            "error: refusing to open non-settings URL: ms-settings");
  // Well formed, but this system has no settings pages behind such addresses.
  EXPECT_EQ(text(call(app, "open_privacy_pane", json{{"url", "ms-settings:privacy-microphone"}})),
            "error: failed to open settings page ms-settings:privacy-microphone");
}

TEST_F(DataFolder, SidecarMarkersAreRemovedQuietly) {
  EXPECT_EQ(text(call(app_, "clear_sidecar_sentinels")), "null");  // no folder, no markers
  EXPECT_TRUE(stdfs::is_directory(data_dir()));
  write("voice-sidecar-ok", "1");
  write("screen-rec-sidecar-ok", "1");
  EXPECT_EQ(text(call(app_, "clear_voice_sidecar_sentinel")), "null");
  EXPECT_FALSE(stdfs::exists(data_dir() / "voice-sidecar-ok"));
  EXPECT_TRUE(stdfs::exists(data_dir() / "screen-rec-sidecar-ok"));
  EXPECT_EQ(text(call(app_, "clear_screen_rec_sidecar_sentinel")), "null");
  EXPECT_FALSE(stdfs::exists(data_dir() / "screen-rec-sidecar-ok"));
  write("voice-sidecar-ok", "1");
  write("screen-rec-sidecar-ok", "1");
  EXPECT_EQ(text(call(app_, "clear_sidecar_sentinels")), "null");
  EXPECT_TRUE(stdfs::is_empty(data_dir()));
}

TEST(PermissionCommands, StatusFromMicrophoneConsentAndOnlineSpeech) {
  namespace reg = platform::registry;
  shell::App app = command_test::make_app();
  auto& registry = reg::registry();
  registry.clear();
  EXPECT_EQ(text(call(app, "get_permission_status")),
            "{\"accessibility\":false,\"accessibility_api\":false,\"post_event\":false,\"microphone\":true,"
            "\"microphone_effective\":true,\"voice_preflight_ok\":false,\"screen_recording\":false,"
            "\"screen_recording_effective\":false}");
  registry.set_dword(reg::Hive::CurrentUser, "Software\\Microsoft\\Speech_OneCore\\Settings\\OnlineSpeechPrivacy",
                     "HasAccepted", 1);
  EXPECT_EQ(call(app, "get_permission_status")->at("voice_preflight_ok"), true);
  registry.set_dword(reg::Hive::LocalMachine, "SOFTWARE\\Policies\\Microsoft\\Windows\\AppPrivacy",
                     "LetAppsAccessMicrophone", 2);
  EXPECT_EQ(text(call(app, "get_permission_status")),
            "{\"accessibility\":false,\"accessibility_api\":false,\"post_event\":false,\"microphone\":false,"
            "\"microphone_effective\":false,\"voice_preflight_ok\":false,\"screen_recording\":false,"
            "\"screen_recording_effective\":false}");
  registry.clear();
}

TEST(PermissionCommands, HelpersAndRequestsIgnoreTheirArguments) {
  shell::App app = command_test::make_app();
  const shell::InvokeBody bodies[] = {json::object(), json{{"permission", 5}}, json::array(),
                                      std::vector<std::uint8_t>{7}};
  for (const auto& body : bodies) {
    for (const char* name : {"start_permissions_helper", "stop_permissions_helper", "permissions_helper_hide"})
      EXPECT_EQ(text(call(app, name, body)), "null") << name;
    for (const char* name :
         {"request_accessibility_permission", "request_accessibility_api_permission", "request_post_event_permission"})
      EXPECT_EQ(text(call(app, name, body)), "false") << name;
  }
  EXPECT_EQ(text(call(app, "permissions_helper_show", json{{"permission", "microphone"}})), "null");
  EXPECT_EQ(text(call(app, "permissions_helper_show", json::object())),
            "error: invalid args `permission` for command `permissions_helper_show`: command permissions_helper_show "
            "missing required key permission");
  EXPECT_EQ(text(call(app, "permissions_helper_show", json{{"permission", 5}})),
            "error: invalid args `permission` for command `permissions_helper_show`: invalid type: integer `5`, "
            "expected a string");
}

TEST(AppCommands, LaunchInstantAndInstallSource) {
  shell::App app = command_test::make_app();
  auto first = call(app, "app_launched_at");
  ASSERT_TRUE(first && first->is_number_unsigned());
  EXPECT_GT(first->get<std::uint64_t>(), 1'600'000'000'000u);
  EXPECT_EQ(*call(app, "app_launched_at"), *first);
  EXPECT_EQ(text(call(app, "install_source")), "\"direct\"");
}

TEST(AppCommands, WebviewLogLinesAreDropped) {
  shell::App app = command_test::make_app();
  EXPECT_EQ(text(call(app, "dev_webview_log", json{{"level", "info"}, {"args", "[]"}, {"windowLabel", "main"}})),
            "null");
  EXPECT_EQ(text(call(app, "dev_webview_log", json{{"level", "info"}, {"args", "[]"}})),
            "error: invalid args `windowLabel` for command `dev_webview_log`: command dev_webview_log missing "
            "required key windowLabel");
}

TEST(AppCommands, DebugLogsAreTheLoggersRing) {
  shell::App app = command_test::make_app();
  EXPECT_EQ(*call(app, "get_debug_logs"), nlohmann::ordered_json(app_lib::debug_log::get_debug_logs_json()));
  EXPECT_TRUE(call(app, "get_debug_logs")->is_array());
}

TEST_F(DataFolder, DeviceIdIsCreatedOnceAndKept) {
  auto first = call(app_, "device_id");
  ASSERT_TRUE(first) << first.error();
  const std::string id = first->get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(*call(app_, "device_id"), id);
  EXPECT_EQ(stdfs::status(data_dir()).permissions() & stdfs::perms::all, stdfs::perms::owner_all);

  write("device-id", "  kept-id\n");
  EXPECT_EQ(text(call(app_, "device_id")), "\"kept-id\"");
  write("device-id", " \n\t ");
  auto replaced = call(app_, "device_id");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->get<std::string>().size(), 36u);
  std::ifstream in(data_dir() / "device-id");
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored, replaced->get<std::string>());
}

TEST(DictationCommands, StopMarksAndDiscardsThroughTheDispatcher) {
  namespace flights = app_lib::dictation_anywhere::pipeline::flights;
  shell::App app = command_test::make_app();
  auto pipeline = std::make_shared<flights::Pipeline>();
  app.manage(pipeline);
  const auto answer = [&](const char* command, json body) {
    auto f = app.invoke("main", command, std::move(body));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return text(f.get());
  };
  // Without a desktop there is no window in front: the sequence worker answers 1.
  EXPECT_EQ(answer("dictation_anywhere_mark_stop", json{{"recordingId", "rec-1"}}), "1");
  EXPECT_EQ(answer("dictation_anywhere_mark_stop", json{{"recordingId", "rec 1"}}), "error: invalid_recording_id");
  EXPECT_EQ(pipeline->with([](auto& parts) { return parts.stop_marks.size(); }), 1u);
  EXPECT_EQ(answer("dictation_anywhere_discard_attachments", json{{"recordingId", "rec-1"}}), "null");
  EXPECT_EQ(pipeline->with([](auto& parts) { return parts.cancelled; }), std::deque<std::string>{"rec-1"});
  EXPECT_EQ(pipeline->with([](auto& parts) { return parts.stop_marks.size(); }), 0u);

  // A new recording calls off the attachments of an older one that has no delivery.
  auto host = std::make_shared<app_lib::companion_core::dictation_polish::PolishHost>();
  app.manage(host);
  pipeline->with([](auto& parts) { parts.attachment_jobs["rec-2"] = std::make_shared<flights::AttachmentJob>(); });
  const auto generation = host->generation();
  EXPECT_EQ(answer("dictation_anywhere_prepare", json{{"recordingId", "rec 3"}, {"prompts", json::array()},
                                                      {"connectedRuntimes", json::array()}}),
            "error: invalid_recording_id");
  EXPECT_EQ(host->generation(), generation);
  EXPECT_EQ(answer("dictation_anywhere_prepare", json{{"recordingId", "rec-3"}, {"prompts", json::array()},
                                                      {"connectedRuntimes", json::array()}}),
            "null");
  EXPECT_EQ(host->generation(), generation + 1);
  EXPECT_EQ(pipeline->with([](auto& parts) { return parts.cancelled; }), (std::deque<std::string>{"rec-1", "rec-2"}));
  EXPECT_EQ(answer("dictation_anywhere_skip_polish", json{{"recordingId", "not running"}}), "null");

  // An image staged with its parameters in the headers (their names in any letter case).
  const auto stage = [&](shell::InvokeBody body, shell::InvokeHeaders headers) {
    std::promise<shell::InvokeResult> done;
    auto f = done.get_future();
    app.invoke("main", "dictation_anywhere_stage_image", std::move(body), std::move(headers),
               [&done](shell::InvokeResult r) { done.set_value(std::move(r)); });
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return text(f.get());
  };
  std::vector<std::uint8_t> png{137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 2, 0, 0, 0, 3};
  EXPECT_EQ(stage(png, {{"X-Image-Index", "1"}, {"x-recording-id", "rec-4"}, {"x-image-kind", "recording-preview"}}),
            "null");
  EXPECT_EQ(pipeline->with([](auto& parts) { return parts.staged->images.at(1).preview; }), true);
  EXPECT_EQ(stage(json::object(), {{"x-image-index", "1"}, {"x-recording-id", "rec-4"}}), "error: not_an_image");
  EXPECT_EQ(stage(png, {{"x-recording-id", "rec-4"}}), "error: invalid_image_index");
}

// Simultaneous first calls on a fresh data folder all answer the one id that was stored.
TEST_F(DataFolder, SimultaneousFirstDeviceIdCallsAgree) {
  constexpr int kCallers = 8;
  std::vector<std::string> ids(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&ids, i] {
      auto id = app_lib::lib::load_or_create_device_id();
      ids[i] = id ? *id : "error: " + id.error();
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << ids[0];
  EXPECT_EQ(ids[0].size(), 36u);
  EXPECT_EQ(*call(app_, "device_id"), ids[0]);
}

TEST_F(DataFolder, DeviceIdReportsFileSystemErrors) {
  stdfs::create_directories(data_dir() / "device-id" / "x");  // a folder where the file should be
  auto r = call(app_, "device_id");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

TEST(WindowCommands, GlassAndOverlayLevelAreUnsupported) {
  shell::App app = command_test::make_app();
  const std::string unsupported = "{\"mode\":\"unsupported\",\"surfaceCount\":0,\"morphs\":false,\"morphStartReceipts\":false}";
  EXPECT_EQ(text(call(app, "set_native_glass_rects", json{{"rects", json::array()}}, "display-2")), unsupported);
  json rect = {{"x", 1}, {"y", 2.5}, {"width", 10}, {"height", 20}, {"cornerRadius", 4},
              {"morph", {{"id", "m"}, {"startedAt", 0}, {"startOnApply", false}, {"durationMs", 200},
                         {"bezier", {0, 0, 1, 1}}}}};
  EXPECT_EQ(text(call(app, "set_native_glass_rects",
                      json{{"rects", json::array({rect, json::array({0, 0, 1, 1, nullptr, nullptr})})}, {"materialAlpha", 0.5}})),
            unsupported);
  EXPECT_EQ(text(call(app, "set_native_glass_rects", json::object())),
            "error: invalid args `rects` for command `set_native_glass_rects`: command set_native_glass_rects missing "
            "required key rects");
  rect.erase("height");
  EXPECT_EQ(text(call(app, "set_native_glass_rects", json{{"rects", json::array({rect})}})),
            "error: invalid args `rects` for command `set_native_glass_rects`: missing field `height`");
  EXPECT_EQ(text(call(app, "set_native_glass_rects", json{{"rects", json::array()}, {"materialAlpha", "0.5"}})),
            "error: invalid args `materialAlpha` for command `set_native_glass_rects`: invalid type: string \"0.5\", "
            "expected f64");
  EXPECT_EQ(text(call(app, "set_native_glass_demo", json{{"visible", true}})), "\"unsupported\"");
  EXPECT_EQ(text(call(app, "restore_overlay_level")), "null");
}

TEST(OtherCommands, FixedAnswersOfThisPlatform) {
  shell::App app = command_test::make_app();
  EXPECT_EQ(text(call(app, "onboarding_detect_provider_apps")), "{\"claude_desktop\":false,\"openai_desktop\":false}");
  EXPECT_EQ(text(call(app, "dev_reset_all_onboarding_tcc")), "null");
  EXPECT_EQ(text(call(app, "pointer_control_policy_status")),
            "{\"policy\":\"ask_every_task\",\"accessibility\":false,\"postEvent\":false}");
}

TEST(VoiceReplyCommands, ReadAloudFlag) {
  shell::App app = command_test::make_app();
  EXPECT_FALSE(app_lib::lib::replies_read_aloud());
  EXPECT_EQ(text(call(app, "set_replies_read_aloud", json{{"readAloud", true}})), "null");
  EXPECT_TRUE(app_lib::lib::replies_read_aloud());
  EXPECT_EQ(text(call(app, "set_replies_read_aloud", json::object())),
            "error: invalid args `readAloud` for command `set_replies_read_aloud`: command set_replies_read_aloud "
            "missing required key readAloud");
  EXPECT_TRUE(app_lib::lib::replies_read_aloud());
  EXPECT_EQ(text(call(app, "set_replies_read_aloud", json{{"readAloud", false}})), "null");
  EXPECT_FALSE(app_lib::lib::replies_read_aloud());
}

}  // namespace

namespace {

class RecordingFolder : public DataFolder {
 protected:
  void SetUp() override {
    DataFolder::SetUp();
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_DIRS");
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    DataFolder::TearDown();
  }
};

TEST_F(RecordingFolder, SettingsFollowTheCallingWindow) {
  const std::string fallback = (root_ / "Downloads" / "Korvel" / "Recordings").string();
  const std::string defaults = fmt::format("{{\"directory\":\"{0}\",\"defaultDirectory\":\"{0}\"}}", fallback);
  EXPECT_EQ(text(call(app_, "screen_recording_settings")), defaults);
  const stdfs::path chosen = root_ / "clips";
  stdfs::create_directories(chosen);
  EXPECT_EQ(text(call(app_, "set_screen_recording_directory", json{{"directory", chosen.string()}}, "setup")),
            "error: This can only be changed in Korvel Settings.");
  EXPECT_EQ(text(call(app_, "set_screen_recording_directory", json{{"directory", chosen.string()}}, "display-2")),
            fmt::format("{{\"directory\":\"{}\",\"defaultDirectory\":\"{}\"}}", chosen.string(), fallback));
  EXPECT_EQ(text(call(app_, "set_screen_recording_directory", json{{"directory", "clips"}})),
            "error: Choose an absolute recording folder path.");
  EXPECT_EQ(text(call(app_, "set_screen_recording_directory", json::object())), defaults);

  // The folder dialog runs from a task; cancelling it answers null.
  std::optional<shell::DialogRequest> asked;
  app_.set_dialog_picker([&](const shell::DialogRequest& r) -> std::optional<stdfs::path> {
    asked = r;
    return std::nullopt;
  });
  auto pending = app_.invoke("display-2", "choose_screen_recording_directory", json::object());
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(text(pending.get()), "null");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->parent_window, "display-2");
}

TEST(ActivityCommands, WindowLabelsComeFromTheCall) {
  namespace lib = app_lib::lib;
  shell::App app = command_test::make_app();
  EXPECT_EQ(text(call(app, "set_tts_active", json{{"active", true}, {"window", "main"}}, "display-2")), "null");
  EXPECT_EQ(lib::activity_holder(lib::Activity::Speech), "display-2");
  EXPECT_TRUE(lib::speech_active_flag().load());
  EXPECT_EQ(text(call(app, "set_tts_active", json{{"active", false}})), "null");
  EXPECT_EQ(lib::activity_holder(lib::Activity::Speech), std::nullopt);
  EXPECT_EQ(text(call(app, "set_tts_active", json::object())),
            "error: invalid args `active` for command `set_tts_active`: command set_tts_active missing required key "
            "active");
  EXPECT_EQ(text(call(app, "set_tts_active", json{{"active", "yes"}})),
            "error: invalid args `active` for command `set_tts_active`: invalid type: string \"yes\", expected a "
            "boolean");

  const std::uint64_t changes = lib::shortcut_recording_changes().load();
  EXPECT_EQ(text(call(app, "set_shortcut_recording", json{{"recording", "true"}})),
            "error: invalid args `recording` for command `set_shortcut_recording`: invalid type: string \"true\", "
            "expected a boolean");
  EXPECT_EQ(lib::shortcut_recording_changes().load(), changes);
  EXPECT_EQ(text(call(app, "set_shortcut_recording", json{{"recording", true}})), "null");
  EXPECT_EQ(lib::activity_holder(lib::Activity::ShortcutRecording), "main");
  EXPECT_EQ(text(call(app, "set_shortcut_recording", json{{"recording", false}})), "null");

  EXPECT_EQ(text(call(app, "set_text_attention_active", json{{"active", true}, {"recordingId", nullptr}}, "pin-ab12")),
            "null");
  EXPECT_EQ(lib::activity_holder(lib::Activity::TextAttention), "pin-ab12");
}

TEST(ActivityCommands, VoiceActivityStartOnTheUptimeClock) {
  shell::App app = command_test::make_app();
  auto uptime = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  };
  const std::uint64_t before = uptime();
  auto plain = call(app, "set_voice_active", json{{"active", true}, {"recordingId", "r1"}});
  const std::uint64_t after = uptime();
  ASSERT_TRUE(plain && plain->is_number_unsigned());
  EXPECT_GE(plain->get<std::uint64_t>(), before);
  EXPECT_LE(plain->get<std::uint64_t>(), after);
  // At most ten minutes back.
  auto capped = call(app, "set_voice_active", json{{"active", true}, {"recordingId", "r1"}, {"attentionElapsedMs", 900000}});
  ASSERT_TRUE(capped);
  const std::uint64_t limit = uptime();
  EXPECT_LE(capped->get<std::uint64_t>(), limit > 600000 ? limit - 600000 : 0);
  EXPECT_GE(capped->get<std::uint64_t>() + 600000, before);
  EXPECT_EQ(text(call(app, "set_voice_active", json{{"active", true}})), "null");
  EXPECT_EQ(text(call(app, "set_voice_active", json{{"active", false}, {"recordingId", "r1"}})), "null");
  EXPECT_EQ(app_lib::lib::activity_holder(app_lib::lib::Activity::Voice), std::nullopt);
}

TEST(VoiceReplyCommands, NewChatRouteLivesTenMinutes) {
  shell::App app = command_test::make_app();
  EXPECT_EQ(text(call(app, "read_voice_new_chat_route")), "null");
  EXPECT_EQ(text(call(app, "arm_voice_new_chat_route", json{{"route", {{"clientRequestId", "a"}}}})),
            "error: invalid args `route` for command `arm_voice_new_chat_route`: missing field `expiresAt`");
  EXPECT_EQ(text(call(app, "arm_voice_new_chat_route",
                      json{{"route", {{"clientRequestId", "a"}, {"frameId", "f"}, {"expiresAt", 0}}}})),
            "null");
  auto route = call(app, "read_voice_new_chat_route");
  ASSERT_TRUE(route && route->is_object());
  EXPECT_EQ(route->at("clientRequestId"), "a");
  EXPECT_EQ(route->at("agentId"), nullptr);
  EXPECT_GT(route->at("expiresAt").get<std::uint64_t>(), 600000u);
  EXPECT_EQ(text(call(app, "clear_voice_new_chat_route", json{{"clientRequestId", "b"}})), "false");
  EXPECT_EQ(text(call(app, "clear_voice_new_chat_route")), "true");
  EXPECT_EQ(text(call(app, "read_voice_new_chat_route")), "null");
}

TEST(PlatformCommands, PromptScreensAreDecodedBeforeStoring) {
  shell::App app = command_test::make_app();
  json screen = {{"index", 0},    {"displayId", 1},      {"scaleFactor", 1.5},  {"originX", 0},
                 {"originY", 0},  {"widthPx", 1920},     {"heightPx", 1080},    {"scaledWidth", 1280},
                 {"scaledHeight", 720}};
  EXPECT_EQ(text(call(app, "register_prompt_screens", json{{"executionId", "e"}, {"screens", {screen}}})), "null");
  screen.erase("widthPx");
  EXPECT_EQ(text(call(app, "register_prompt_screens", json{{"executionId", "e"}, {"screens", {screen}}})),
            "error: invalid args `screens` for command `register_prompt_screens`: missing field `widthPx`");
  EXPECT_EQ(text(call(app, "register_prompt_screens", json{{"executionId", "e"}, {"screens", json::array()}})), "null");
}

TEST(OnboardingCommands, SetupRunCancellation) {
  shell::App app = command_test::make_app();
  EXPECT_EQ(text(call(app, "runtime_setup_run_cancel", json{{"runId", "bad id"}})),
            "error: invalid setup session id");
  EXPECT_EQ(text(call(app, "runtime_setup_run_cancel", json{{"runId", std::string(129, 'a')}})),
            "error: invalid setup session id");
  EXPECT_EQ(text(call(app, "runtime_setup_run_cancel", json{{"runId", "unknown-run_1"}})), "null");
  EXPECT_EQ(text(call(app, "runtime_setup_run_cancel_all")), "null");
}

TEST(OtherCommands, ShortcutStatusObservationAndLanguage) {
  shell::App app = command_test::make_app();
  EXPECT_EQ(text(call(app, "get_shortcut_status")), "null");
  EXPECT_EQ(text(call(app, "get_connection_app_observation")), "null");
  EXPECT_EQ(text(call(app, "set_app_language", json{{"language", "fr"}})), "error: unknown app language \"fr\"");
  EXPECT_EQ(text(call(app, "set_app_language", json{{"language", "en"}})), "null");
}

}  // namespace

namespace {

TEST_F(DataFolder, SaveFileTakesTheRawBodyAndHeaders) {
  const stdfs::path target = root_ / "saved.txt";
  std::optional<shell::DialogRequest> asked;
  app_.set_dialog_picker([&](const shell::DialogRequest& r) -> std::optional<stdfs::path> {
    asked = r;
    return target;
  });
  auto answer = [&](shell::InvokeBody body, shell::InvokeHeaders headers) {
    std::promise<shell::InvokeResult> done;
    app_.invoke("setup", "save_file", std::move(body), std::move(headers),
                [&](shell::InvokeResult r) { done.set_value(std::move(r)); });
    return text(done.get_future().get());
  };
  EXPECT_EQ(answer(json::object(), {{"x-file-name", "notes.txt"}}), "error: There is no file to save");
  EXPECT_EQ(answer(std::vector<std::uint8_t>{'h', 'i'}, {{"x-file-name", "notes.txt"}}), "true");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->parent_window, "setup");
  std::ifstream in(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "hi");
}

}  // namespace

namespace {

TEST(WindowCommands, ClickThroughAndMouseButtonFollowTheCallingWindow) {
  shell::App app = command_test::make_app();
  EXPECT_EQ(text(call(app, "set_click_through", json{{"enabled", true}}, "display-2")), "null");
  EXPECT_TRUE(app.window("display-2")->ignore_cursor_events);
  EXPECT_FALSE(app.window("main")->ignore_cursor_events);
  EXPECT_EQ(text(call(app, "set_click_through", json{{"enabled", false}, {"window", "main"}}, "display-2")), "null");
  EXPECT_FALSE(app.window("display-2")->ignore_cursor_events);

  EXPECT_EQ(text(call(app, "desktop_pin_primary_button_down", json::object(), "pin-ab12")), "false");
  EXPECT_EQ(text(call(app, "desktop_pin_primary_button_down", json::object(), "setup")),
            "error: This window may not ask about the mouse");
}

TEST(OtherCommands, OwnerLabelAndRehearsalContextFromManagedState) {
  shell::App app = command_test::make_app();
  EXPECT_EQ(text(call(app, "get_owner_label")),
            "error: state not managed for field `state` on command `get_owner_label`. You must call `.manage()` "
            "before using this command");
  auto owner = std::make_shared<app_lib::owner::OwnerState>();
  app.manage(owner);
  EXPECT_EQ(text(call(app, "get_owner_label")), "null");
  owner->change(std::string("display-2"));
  EXPECT_EQ(text(call(app, "get_owner_label")), "\"display-2\"");

  auto rehearsal = std::make_shared<app_lib::first_run_rehearsal::FirstRunRehearsal>();
  app.manage(rehearsal);
  rehearsal->update([](auto& v) {
    v.revision = 3;
    v.generation = 1;
    v.account_display_id = 2;
  });
  const std::string context =
      "{\"revision\":3,\"enabled\":true,\"generation\":1,\"dismissed\":0,\"brandCompleted\":false,"
      "\"accountDisplayId\":2,\"reviewRequested\":false,\"reviewDisplayId\":null,\"reviewError\":false,"
      "\"reviewAttempt\":0}";
  EXPECT_EQ(text(call(app, "first_run_rehearsal_context")), context);
  EXPECT_EQ(text(call(app, "first_run_rehearsal_context")), context);
}

}  // namespace

namespace {

shell::InvokeResult answer_of(shell::App& app, std::string_view window, std::string command, json body) {
  auto f = app.invoke(window, std::move(command), std::move(body));
  EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return f.get();
}

TEST(FirstRunCommands, CallersAreCheckedBeforeAnyWindowWork) {
  shell::App app = command_test::make_app();
  EXPECT_EQ(text(answer_of(app, "main", "first_run_card_window_origin", json::object())),
            "error: Setup geometry requires the dedicated setup window");
  EXPECT_EQ(text(answer_of(app, "pin-ab12", "set_first_run_window", json{{"active", false}})),
            "error: Workspace commands require a desktop overlay window");
  EXPECT_EQ(text(answer_of(app, "setup", "set_first_run_window", json{{"active", "no"}})),
            "error: invalid args `active` for command `set_first_run_window`: invalid type: string \"no\", expected a "
            "boolean");
  EXPECT_EQ(text(answer_of(app, "setup", "set_first_run_card_window", json{{"card", {{"x", 1}}}, {"prepareOnly", true}})),
            "error: invalid args `card` for command `set_first_run_card_window`: missing field `y`");
}

}  // namespace

namespace {

TEST(TerminalCommands, ArgumentsAndUnknownSessions) {
  shell::App app = command_test::make_app();
  app.manage(std::make_shared<app_lib::companion_core::terminal_pty::TerminalPty>());
  for (const json& rows : {json(70000), json(-1), json(12.5)}) {
    const std::string detail = rows.is_number_float() ? "invalid type: floating point `12.5`, expected u16"
                                                      : fmt::format("invalid value: integer `{}`, expected u16", rows.dump());
    EXPECT_EQ(text(call(app, "terminal_resize", json{{"sessionId", "s"}, {"rows", rows}, {"cols", 80}})),
              "error: invalid args `rows` for command `terminal_resize`: " + detail);
  }
  EXPECT_EQ(text(call(app, "terminal_resize", json{{"sessionId", "s"}, {"rows", 24}, {"cols", 80}})),
            "error: Terminal session is not running");
  EXPECT_EQ(text(call(app, "terminal_write", json{{"sessionId", "s"}, {"data", "ls\n"}})),
            "error: Terminal session is not running");
  EXPECT_EQ(text(call(app, "terminal_interrupt", json{{"sessionId", "s"}})), "null");
  EXPECT_EQ(text(call(app, "terminal_stop", json{{"sessionId", "s"}})), "null");
  EXPECT_EQ(text(call(app, "terminal_status", json{{"sessionId", "s"}})),
            "{\"session_id\":\"s\",\"status\":\"stopped\",\"cwd\":\"\",\"command\":\"\"}");
  EXPECT_EQ(text(call(app, "terminal_create", json{{"req", {{"cwd", "/"}}}})),
            "error: invalid args `req` for command `terminal_create`: missing field `session_id`");
  EXPECT_EQ(text(call(app, "terminal_create", json{{"req", "s"}})),
            "error: invalid args `req` for command `terminal_create`: invalid type: string \"s\", expected struct "
            "TerminalCreateRequest");

  auto released = app.invoke("main", "onboarding_terminal_release_active", json::object());
  ASSERT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(text(released.get()), "null");
}

}  // namespace

namespace {

TEST_F(DataFolder, ThisComputerIsDerivedFromTheDeviceIdOncePerProcess) {
  write("device-id", "dev-1\n");
  auto first = app_.invoke("main", "this_computer", json::object());
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto answer = first.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["machineId"], app_lib::shared::model_assets::sha256_hex("pavo-machine-tag:dev-1"));
  EXPECT_EQ(answer->begin().key(), "machineId");
  EXPECT_TRUE((*answer)["machineName"].is_string());
  // The memo answers from now on, whatever the file says.
  write("device-id", "dev-2\n");
  auto second = app_.invoke("main", "this_computer", json::object());
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get(), answer);
}

}  // namespace
