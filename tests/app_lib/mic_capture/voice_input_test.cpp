// The choice of a microphone and the device list reply.
#include "app_lib/mic_capture/voice_input.hpp"

#include "app_lib/dictation_engine_windows/speech_app.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "capture_fixture.hpp"

namespace capture_test {
namespace {

namespace vw = app_lib::voice_input_windows;
namespace vo = app_lib::voice_input_endpoint_override;
using Kind = vo::EndpointKind;

TEST(VoiceInputChoice, ClassifiesEndpointsByEnumeratorFormFactorAndJacks) {
  EXPECT_EQ(vo::classify_endpoint("", true, true), Kind::Other);
  EXPECT_EQ(vo::classify_endpoint("bthenum", false, false), Kind::Bluetooth);
  EXPECT_EQ(vo::classify_endpoint("USB", true, true), Kind::Wired);
  EXPECT_EQ(vo::classify_endpoint("root", true, true), Kind::Virtual);
  EXPECT_EQ(vo::classify_endpoint("HDAUDIO", true, true), Kind::BuiltIn);
  EXPECT_EQ(vo::classify_endpoint("HDAUDIO", true, false), Kind::Wired);
  EXPECT_EQ(vo::classify_endpoint("PCI", true, true), Kind::Other);
}

TEST(VoiceInputChoice, TheAutomaticChoiceFollowsItsRules) {
  struct Case {
    std::string name;
    std::vector<mc::CaptureEndpoint> endpoints;
    std::optional<std::string> id;
    std::string reason;
  } cases[] = {
      {"bluetooth default loses to built-in",
       {{"bt", "Headset", true, Kind::Bluetooth}, {"in", "Laptop", false, Kind::BuiltIn}},
       "in",
       "automatic_builtin_over_bluetooth"},
      {"wired default stays", {{"usb", "Desk", true, Kind::Wired}, {"in", "Laptop", false, Kind::BuiltIn}}, "usb",
       "automatic_default"},
      {"no default: wired over virtual", {{"v", "A virtual", false, Kind::Virtual}, {"w", "B wired", false, Kind::Wired}},
       "w", "automatic_default"},
      {"no default, nothing wired: first sorted", {{"z", "b", false, Kind::Other}, {"y", "A", false, Kind::Virtual}}, "y",
       "automatic_default"},
      {"nothing", {}, std::nullopt, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = vw::automatic_endpoint(c.endpoints);
    EXPECT_EQ(chosen.endpoint ? std::optional(chosen.endpoint->id) : std::nullopt, c.id);
    EXPECT_EQ(chosen.reason, c.reason);
  }
  std::vector<mc::CaptureEndpoint> two = {{"a", "Mic", false, Kind::Wired}, {"b", "Other", true, Kind::Wired}};
  EXPECT_EQ(vw::choose_endpoint(mc::InputChoice::explicit_id("gone"), two).reason, "explicit_missing");
  EXPECT_EQ(vw::choose_endpoint(mc::InputChoice::explicit_id("a"), two).reason, "explicit");
  EXPECT_EQ(vw::choose_endpoint(mc::InputChoice::system_default(), two).endpoint->id, "b");
  two[1].is_system_default = false;
  EXPECT_EQ(vw::choose_endpoint(mc::InputChoice::system_default(), two).reason, "none");
}

TEST(VoiceInputChoice, NamesSortWithoutCaseAndThenById) {
  auto sorted = vw::sort_endpoints({{"3", "mic B", false, Kind::Other},
                                    {"2", "mic a", false, Kind::Other},
                                    {"1", "Mic a", false, Kind::Other}});
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].id, "1");
  EXPECT_EQ(sorted[1].id, "2");
  EXPECT_EQ(sorted[2].id, "3");
}

TEST_F(CaptureFixture, TheSecondOfTwoSameNamedMicrophonesOpensTheSecondDevice) {
  add_mic("usb-a", "USB Audio");
  add_mic("usb-b", "USB Audio");
  host_->set_default_input("usb-a", false);
  auto resolved = vw::resolve_input_device(*runtime_, mc::InputChoice::explicit_id("usb-b"), "recording");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->endpoint_id, "usb-b");
  EXPECT_EQ(resolved->device->id(), "usb-b");
  EXPECT_TRUE(logged("voice input: capture=recording name=USB Audio kind=Wired enumerator=USB reason=explicit"));
}

TEST_F(CaptureFixture, AnEndpointWithoutAReadableConfigFallsBackToTheDefaultKeepingItsId) {
  add_mic("usb", "Desk");
  add_mic("def", "Default mic");
  host_->set_config("usb", std::nullopt);
  host_->set_default_input("def", false);
  auto resolved = vw::resolve_input_device(*runtime_, mc::InputChoice::explicit_id("usb"), "feed");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->endpoint_id, "usb");
  EXPECT_EQ(resolved->device->id(), "def");
  EXPECT_TRUE(logged("voice input: capture=feed could not open Desk; using the Windows default input"));
  host_->fail_listing("could not list audio endpoints: the sound server is not running");
  resolved = vw::resolve_input_device(*runtime_, mc::InputChoice::automatic(), "wake");
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->endpoint_id);
  EXPECT_TRUE(logged("voice input: capture=wake could not list audio endpoints: the sound server is not running; using "
                     "the Windows default input"));
}

TEST_F(CaptureFixture, TheDeviceListIsSortedWithTheAutomaticId) {
  add_mic("bt", "Headset", {48000, 1, pa::SampleFormat::F32}, "BTHENUM");
  add_mic("in", "Laptop", {48000, 1, pa::SampleFormat::F32}, "HDAUDIO", true);
  host_->set_default_input("bt", false);
  auto text = app_lib::voice_input::list_voice_input_devices(*runtime_);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"devices":[{"id":"bt","name":"Headset","kind":"bluetooth","is_system_default":true},)"
            R"({"id":"in","name":"Laptop","kind":"built_in","is_system_default":false}],"automatic_id":"in"})");
  pa::SimAudioHost empty;
  EXPECT_EQ(app_lib::voice_input::serialize_voice_input_devices({}, std::nullopt), R"({"devices":[],"automatic_id":null})");
  host_->fail_listing("audio device enumerator is unavailable: no sound server");
  EXPECT_EQ(app_lib::voice_input::list_voice_input_devices(*runtime_).error(),
            "audio device enumerator is unavailable: no sound server");
}

// The page's list_voice_input_devices answers the same listing as a JSON value, from a task; a
// listing that fails is its text.
TEST_F(CaptureFixture, TheDeviceListCommandAnswersTheListing) {
  add_mic("in", "Laptop", {48000, 1, pa::SampleFormat::F32}, "HDAUDIO", true);
  host_->set_default_input("in", false);
  shell::App app = command_test::make_app();
  auto engines = std::make_shared<app_lib::dictation_engine_windows::SpeechApp>();
  engines->runtime = runtime_;
  app.manage(engines);
  auto answer = [&] {
    auto f = app.invoke("main", "list_voice_input_devices", nlohmann::json::object());
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "list_voice_input_devices gave no answer within 30 s";
      return std::string();
    }
    return command_test::text(f.get());
  };
  EXPECT_EQ(answer(), R"({"devices":[{"id":"in","name":"Laptop","kind":"built_in","is_system_default":true}],)"
                      R"("automatic_id":"in"})");
  host_->fail_listing("audio device enumerator is unavailable: no sound server");
  EXPECT_EQ(answer(), "error: audio device enumerator is unavailable: no sound server");
  // No on-device engine: not ready.
  EXPECT_EQ(command_test::text(command_test::call(app, "korvel_whisper_ready")), "false");
}

}  // namespace
}  // namespace capture_test
