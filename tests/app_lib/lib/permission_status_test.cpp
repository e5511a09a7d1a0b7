#include "app_lib/lib/permission_status.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/registry.hpp"
#include "shell/app.hpp"

#include <sstream>

namespace {

namespace lib = app_lib::lib;
using platform::registry::Hive;
using platform::registry::Registry;

constexpr const char* kPolicyKey = "SOFTWARE\\Policies\\Microsoft\\Windows\\AppPrivacy";
constexpr const char* kConsentKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\"
    "microphone";
constexpr const char* kSpeechKey =
    "Software\\Microsoft\\Speech_OneCore\\Settings\\OnlineSpeechPrivacy";

const std::filesystem::path kExecutable = "/opt/korvel/korvel-desktop";

std::string own_consent_key(const std::string& program) {
  return std::string(kConsentKey) + "\\NonPackaged\\" + program;
}

lib::PermissionStatus microphone_only(bool preflight) {
  lib::PermissionStatus status;
  status.microphone = true;
  status.microphone_effective = true;
  status.voice_preflight_ok = preflight;
  return status;
}

TEST(PermissionStatus, NothingRecordedAllowsTheMicrophone) {
  Registry registry;
  EXPECT_TRUE(lib::microphone_consent(registry, kExecutable));
  EXPECT_EQ(lib::read_permission_status(registry, kExecutable), microphone_only(false));
}

TEST(PermissionStatus, DenialsFromEachPlace) {
  struct Case {
    const char* name;
    std::function<void(Registry&)> setup;
    bool consent;
  };
  const auto deny = [](Hive hive, std::string key, std::string value = "Deny") {
    return [=](Registry& r) { r.set_string(hive, key, "Value", value); };
  };
  const std::vector<Case> cases = {
      {"policy 2", [](Registry& r) { r.set_dword(Hive::LocalMachine, kPolicyKey,
                                                 "LetAppsAccessMicrophone", 2); }, false},
      {"policy 1", [](Registry& r) { r.set_dword(Hive::LocalMachine, kPolicyKey,
                                                 "LetAppsAccessMicrophone", 1); }, true},
      {"policy as text", [](Registry& r) { r.set_string(Hive::LocalMachine, kPolicyKey,
                                                        "LetAppsAccessMicrophone", "2"); }, true},
      {"machine deny", deny(Hive::LocalMachine, kConsentKey), false},
      {"user deny", deny(Hive::CurrentUser, kConsentKey), false},
      {"user deny in other case and blanks", deny(Hive::CurrentUser, kConsentKey, "  dEnY \t"),
       false},
      {"desktop programs deny", deny(Hive::CurrentUser, std::string(kConsentKey) + "\\NonPackaged"),
       false},
      {"machine desktop programs deny (not read)",
       deny(Hive::LocalMachine, std::string(kConsentKey) + "\\NonPackaged"), true},
      {"allow", deny(Hive::CurrentUser, kConsentKey, "Allow"), true},
      {"deny as a word inside", deny(Hive::CurrentUser, kConsentKey, "denyall"), true},
      {"deny as a number", [](Registry& r) { r.set_dword(Hive::CurrentUser, kConsentKey,
                                                         "Value", 0); }, true},
      {"this program denied while the user allows",
       [](Registry& r) {
         r.set_string(Hive::CurrentUser, kConsentKey, "Value", "Allow");
         r.set_string(Hive::CurrentUser, own_consent_key("/opt/korvel/korvel-desktop"), "Value",
                      "Deny");
       },
       false},
      {"another program denied",
       deny(Hive::CurrentUser, own_consent_key("/opt/other/program")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry;
    c.setup(registry);
    EXPECT_EQ(lib::microphone_consent(registry, kExecutable), c.consent);
  }
}

TEST(PermissionStatus, OwnKeyUsesThePathWithBackslashesReplaced) {
  Registry registry;
  registry.set_string(Hive::CurrentUser, own_consent_key("C:#Program Files#Korvel#Korvel.exe"),
                      "Value", "Deny");
  EXPECT_FALSE(lib::microphone_consent(registry, std::filesystem::path(
                                                     "C:\\Program Files\\Korvel\\Korvel.exe")));
  // Without a known executable that key is not read.
  EXPECT_TRUE(lib::microphone_consent(registry, std::nullopt));
}

TEST(PermissionStatus, PolicyDenialClearsEveryField) {
  Registry registry;
  registry.set_dword(Hive::LocalMachine, kPolicyKey, "LetAppsAccessMicrophone", 2);
  registry.set_string(Hive::CurrentUser, kConsentKey, "Value", "Allow");
  registry.set_dword(Hive::CurrentUser, kSpeechKey, "HasAccepted", 1);
  EXPECT_EQ(lib::read_permission_status(registry, kExecutable), lib::PermissionStatus{});
}

TEST(PermissionStatus, OnlineSpeechAcceptance) {
  struct Case {
    const char* name;
    std::function<void(Registry&)> setup;
    bool preflight;
  };
  const std::vector<Case> cases = {
      {"accepted", [](Registry& r) { r.set_dword(Hive::CurrentUser, kSpeechKey, "HasAccepted", 1); },
       true},
      {"any non-zero", [](Registry& r) { r.set_dword(Hive::CurrentUser, kSpeechKey, "HasAccepted",
                                                     0xFFFFFFFFu); }, true},
      {"zero", [](Registry& r) { r.set_dword(Hive::CurrentUser, kSpeechKey, "HasAccepted", 0); },
       false},
      {"missing", [](Registry&) {}, false},
      {"text", [](Registry& r) { r.set_string(Hive::CurrentUser, kSpeechKey, "HasAccepted", "1"); },
       false},
      {"machine hive only",
       [](Registry& r) { r.set_dword(Hive::LocalMachine, kSpeechKey, "HasAccepted", 1); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry;
    c.setup(registry);
    EXPECT_EQ(lib::read_permission_status(registry, kExecutable), microphone_only(c.preflight));
  }
}

TEST(PermissionStatus, JsonKeepsTheKeyOrder) {
  EXPECT_EQ(lib::to_json(microphone_only(false)).dump(),
            R"({"accessibility":false,"accessibility_api":false,"post_event":false,)"
            R"("microphone":true,"microphone_effective":true,"voice_preflight_ok":false,)"
            R"("screen_recording":false,"screen_recording_effective":false})");
}

TEST(PermissionStatus, EveryCallReadsTheRegistryAgain) {
  Registry registry;
  EXPECT_TRUE(lib::read_permission_status(registry, kExecutable).microphone);
  registry.set_string(Hive::CurrentUser, kConsentKey, "Value", "Deny");
  EXPECT_FALSE(lib::read_permission_status(registry, kExecutable).microphone);
}

TEST(VoicePermissions, BothChecksAndTheirAnswer) {
  struct Case {
    const char* name;
    std::function<void(Registry&)> setup;
    lib::VoicePermissionStatus expected;
  };
  const auto accept = [](Registry& r) { r.set_dword(Hive::CurrentUser, kSpeechKey, "HasAccepted", 1); };
  const std::vector<Case> cases = {
      {"nothing recorded", [](Registry&) {}, {true, false, false}},
      {"speech accepted", accept, {true, true, false}},
      {"policy forbids the microphone whatever the store says",
       [&](Registry& r) {
         accept(r);
         r.set_string(Hive::CurrentUser, kConsentKey, "Value", "Allow");
         r.set_dword(Hive::LocalMachine, kPolicyKey, "LetAppsAccessMicrophone", 2);
       },
       {false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry;
    c.setup(registry);
    EXPECT_EQ(lib::check_voice_permissions(registry, kExecutable), c.expected);
  }
  EXPECT_EQ(lib::to_json(lib::VoicePermissionStatus{true, false, false}).dump(),
            R"({"microphone":true,"speech_recognition":false,"timed_out":false})");
}

TEST(VoicePermissions, PreflightStartsTheEngineOnlyWhenBothPass) {
  shell::App app{shell::Context{}};
  int starts = 0;
  std::string failure;
  const lib::PreflightEngineStart start = [&](shell::App&) -> std::expected<void, std::string> {
    ++starts;
    if (!failure.empty()) return std::unexpected(failure);
    return {};
  };
  std::ostringstream errors;

  Registry registry;
  registry.set_dword(Hive::CurrentUser, kSpeechKey, "HasAccepted", 1);
  registry.set_string(Hive::CurrentUser, kConsentKey, "Value", "Deny");
  EXPECT_EQ(lib::preflight_voice_permissions(app, registry, kExecutable, start, errors),
            (lib::VoicePermissionStatus{false, true, false}));
  EXPECT_EQ(starts, 0);

  registry.set_string(Hive::CurrentUser, kConsentKey, "Value", "Allow");
  registry.set_dword(Hive::CurrentUser, kSpeechKey, "HasAccepted", 0);
  (void)lib::preflight_voice_permissions(app, registry, kExecutable, start, errors);
  EXPECT_EQ(starts, 0);

  registry.set_dword(Hive::CurrentUser, kSpeechKey, "HasAccepted", 1);
  EXPECT_EQ(lib::preflight_voice_permissions(app, registry, kExecutable, start, errors),
            (lib::VoicePermissionStatus{true, true, false}));
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(errors.str(), "");

  // A failed start is only reported; the answer stays the same.
  failure = "no recogniser";
  EXPECT_EQ(lib::preflight_voice_permissions(app, registry, kExecutable, start, errors),
            (lib::VoicePermissionStatus{true, true, false}));
  EXPECT_EQ(errors.str(), "[preflight] dictation engine failed to start: no recogniser\n");

  // Without an engine to start there is nothing to start.
  EXPECT_EQ(lib::preflight_voice_permissions(app, registry, kExecutable, nullptr, errors),
            (lib::VoicePermissionStatus{true, true, false}));
}

}  // namespace
