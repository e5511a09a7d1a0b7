#include "platform/registry.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using platform::registry::Hive;
using platform::registry::ReadError;
using platform::registry::Registry;

constexpr std::string_view kPrivacy = R"(Software\Microsoft\Speech_OneCore\Settings\OnlineSpeechPrivacy)";

TEST(Registry, LooksUpWithoutLetterCase) {
  Registry reg;
  reg.set_dword(Hive::CurrentUser, kPrivacy, "HasAccepted", 1);
  reg.set_string(Hive::CurrentUser, R"(Software\Korvel\Korvel)", "InstallSource", "microsoft_store");

  EXPECT_EQ(reg.get_dword(Hive::CurrentUser, R"(SOFTWARE\microsoft\speech_onecore\settings\onlinespeechprivacy)",
                          "hasaccepted"),
            1u);
  EXPECT_EQ(reg.get_string(Hive::CurrentUser, R"(software\KORVEL\korvel)", "INSTALLSOURCE"),
            u"microsoft_store");
  // Another hive, key or name is missing; another type is refused.
  EXPECT_EQ(reg.get_dword(Hive::LocalMachine, kPrivacy, "HasAccepted").error(), ReadError::NotFound);
  EXPECT_EQ(reg.get_dword(Hive::CurrentUser, R"(Software\Microsoft)", "HasAccepted").error(),
            ReadError::NotFound);
  EXPECT_EQ(reg.get_string(Hive::CurrentUser, kPrivacy, "HasAccepted").error(),
            ReadError::UnsupportedType);
  EXPECT_EQ(reg.get_dword(Hive::CurrentUser, R"(Software\Korvel\Korvel)", "InstallSource").error(),
            ReadError::UnsupportedType);

  reg.remove_value(Hive::CurrentUser, kPrivacy, "HASACCEPTED");
  EXPECT_EQ(reg.get_dword(Hive::CurrentUser, kPrivacy, "HasAccepted").error(), ReadError::NotFound);
}

TEST(Registry, StringMustFitTheBufferWithItsTerminator) {
  Registry reg;
  const std::string key = R"(Software\P\N)";
  reg.set_string(Hive::CurrentUser, key, "v31", std::string(31, 'x'));
  reg.set_string(Hive::CurrentUser, key, "v32", std::string(32, 'x'));
  EXPECT_EQ(reg.get_string(Hive::CurrentUser, key, "v31", 64).value().size(), 31u);
  EXPECT_EQ(reg.get_string(Hive::CurrentUser, key, "v32", 64).error(), ReadError::MoreData);
  // Ill-formed UTF-16 is stored as it is.
  reg.set_string(Hive::CurrentUser, key, "bad", std::u16string(1, char16_t(0xD800)));
  EXPECT_EQ(reg.get_string(Hive::CurrentUser, key, "bad").value(), std::u16string(1, char16_t(0xD800)));
}

TEST(Registry, LoadsJsonFixtures) {
  Registry reg;
  ASSERT_TRUE(reg.load_json(R"({
    "HKEY_LOCAL_MACHINE": {"SOFTWARE\\Policies\\Microsoft\\Windows\\AppPrivacy": {"LetAppsAccessMicrophone": 2}},
    "HKCU": {"Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone": {"Value": " Deny "}}
  })"));
  EXPECT_EQ(reg.get_dword(Hive::LocalMachine, R"(SOFTWARE\Policies\Microsoft\Windows\AppPrivacy)",
                          "LetAppsAccessMicrophone"),
            2u);
  EXPECT_EQ(reg.get_string(Hive::CurrentUser,
                           R"(Software\Microsoft\Windows\CurrentVersion\CapabilityAccessManager\ConsentStore\microphone)",
                           "Value"),
            u" Deny ");

  // A fixture with any fault changes nothing.
  for (const char* bad : {"not json", "[]", R"({"HKEY_USERS": {}})", R"({"HKCU": {"K": {"v": -1}}})",
                          R"({"HKCU": {"K": {"v": 4294967296}}})", R"({"HKCU": {"K": {"v": true}}})",
                          R"({"HKCU": {"K": {"a": 1, "v": 1.5}}})", R"({"HKCU": {"K": 3}})"}) {
    EXPECT_FALSE(reg.load_json(bad)) << bad;
    EXPECT_EQ(reg.get_dword(Hive::CurrentUser, "K", "a").error(), ReadError::NotFound) << bad;
  }
  EXPECT_TRUE(reg.load_json(R"({"HKCU": {"K": {"v": 4294967295}}})"));
  EXPECT_EQ(reg.get_dword(Hive::CurrentUser, "k", "V"), 4294967295u);

  reg.clear();
  EXPECT_EQ(reg.get_dword(Hive::CurrentUser, "K", "v").error(), ReadError::NotFound);
}

TEST(Registry, LoadsAFixtureFile) {
  std::string path = (std::filesystem::temp_directory_path() / "korvel-registry-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path) << R"({"HKCU": {"Software\\X": {"N": "v"}}})";
  Registry reg;
  EXPECT_TRUE(reg.load_file(path));
  EXPECT_EQ(reg.get_string(Hive::CurrentUser, R"(software\x)", "n"), u"v");
  std::filesystem::remove(path);
  EXPECT_FALSE(reg.load_file(path));
}

}  // namespace

namespace {

TEST(RegistryProcessInstance, LoadsTheFixtureNamedByTheEnvironment) {
  std::string path = (std::filesystem::temp_directory_path() / "korvel-registry-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path) << R"({"HKLM": {"Software\\Fixture": {"Seven": 7}}})";
  // The process instance loads once, so the check runs in a child of its own.
  EXPECT_EXIT(
      {
        ::setenv("KORVEL_REGISTRY_FIXTURE", path.c_str(), 1);
        const auto value = platform::registry::registry().get_dword(Hive::LocalMachine,
                                                                    "software\\fixture", "seven");
        std::_Exit(value == 7u ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  std::filesystem::remove(path);
}

}  // namespace
