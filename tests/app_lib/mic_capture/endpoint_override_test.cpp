// The recogniser's own default input: when it is set, its marker, and how a left-over one of an
// earlier run is cleared.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app_lib/mic_capture/endpoint_override.hpp"
#include "capture_fixture.hpp"
#include "peers/temp_dir.hpp"

namespace capture_test {
namespace {

namespace eo = app_lib::voice_input_endpoint_override;
using Role = pa::Role;
using OverrideCalls = std::vector<std::pair<Role, std::optional<std::string>>>;

OverrideCalls override_roles(std::optional<std::string> id) {
  return {{Role::Console, id}, {Role::Multimedia, id}, {Role::Communications, id}};
}

class EndpointOverride : public CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    add_mic("laptop", "Laptop", {48000, 1, pa::SampleFormat::F32}, "HDAUDIO", true);
    add_mic("usb", "Desk", {48000, 1, pa::SampleFormat::F32}, "USB");
  }

  std::filesystem::path marker() const { return dir_.path() / "local" / "voice-input-endpoint-override"; }
  void launch() { eo::note_left_over_override(*runtime_, dir_.path() / "local"); }
  std::optional<std::string> apply(mc::InputChoice choice) {
    auto applied = eo::apply_recogniser_override(*runtime_, choice, mc::CapturePurpose::Recording,
                                                 std::make_shared<mc::RecordingBuffer>(), {});
    return applied.endpoint_id;
  }
  std::string default_device() {
    auto device = host_->default_input_device();
    return device ? device->id() : "";
  }

  peers::TempDir dir_{"korvel-endpoint-override"};
};

TEST_F(EndpointOverride, ItOverridesOnlyWhenTheRecogniserWouldNotRecordFromTheDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> system_default;
    bool bluetooth;
    mc::InputChoice choice;
    bool overrides;
    std::optional<std::string> result;
  };
  const std::vector<Case> cases = {
      {"the default built-in microphone, no Bluetooth", "laptop", false, mc::InputChoice::explicit_id("laptop"), false,
       "laptop"},
      {"the default built-in microphone beside a Bluetooth headset", "laptop", true,
       mc::InputChoice::explicit_id("laptop"), true, "laptop"},
      {"another microphone than the default", "laptop", false, mc::InputChoice::explicit_id("usb"), true, "usb"},
      {"no default, a microphone found by id", std::nullopt, false, mc::InputChoice::explicit_id("usb"), true, "usb"},
      {"no default, the automatic choice", std::nullopt, false, mc::InputChoice::automatic(), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    host_ = std::make_shared<pa::SimAudioHost>();
    std::filesystem::remove_all(dir_.path() / "local");
    SetUp();
    if (c.bluetooth) add_mic("bt", "Headset", {48000, 1, pa::SampleFormat::F32}, "BTHENUM");
    host_->set_default_input(c.system_default, false);
    launch();
    EXPECT_EQ(apply(c.choice), c.result);
    EXPECT_EQ(std::filesystem::exists(marker()), c.overrides);
    EXPECT_EQ(host_->process_default_calls(), c.overrides ? override_roles(c.result) : OverrideCalls{});
    EXPECT_EQ(eo::current_capture_endpoint(*runtime_), c.result);
    if (c.overrides) {
      EXPECT_TRUE(logged("voice input: capture=recogniser override set [interface process, apartment none]"));
    }
  }
}

TEST_F(EndpointOverride, TheOverrideIsTheProgramsOwnDefaultUntilReleased) {
  host_->set_default_input("laptop", false);
  launch();
  EXPECT_EQ(apply(mc::InputChoice::explicit_id("usb")), "usb");
  EXPECT_EQ(default_device(), "usb");
  // The system's default is still what listings report while the recogniser holds its input.
  host_->set_default_input("usb", false);
  auto listed = mc::enumerate_inputs(*runtime_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->default_id, "laptop");
  EXPECT_EQ(host_->process_default_calls().size(), 3u) << "a held override is not cleared by a listing";

  eo::release_override(*runtime_);
  EXPECT_EQ(host_->process_default_calls().size(), 6u);
  EXPECT_FALSE(std::filesystem::exists(marker()));
  host_->set_default_input("laptop", false);
  EXPECT_EQ(default_device(), "laptop");
  EXPECT_EQ(eo::current_capture_endpoint(*runtime_), "laptop");
}

TEST_F(EndpointOverride, AMarkerLeftByAnEarlierRunIsClearedByTheFirstListing) {
  std::filesystem::create_directories(marker().parent_path());
  std::ofstream(marker()).put('x');  // damaged or not, only its presence counts
  host_->set_default_input("usb", false);
  launch();
  EXPECT_TRUE(host_->process_default_calls().empty()) << "nothing happens at launch";
  auto listed = mc::enumerate_inputs(*runtime_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(host_->process_default_calls(), override_roles(std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_EQ(listed->default_id, "usb");
}

TEST_F(EndpointOverride, WithoutAMarkerThereIsNoOverride) {
  host_->set_default_input("laptop", false);
  eo::note_left_over_override(*runtime_, std::unexpected(std::string("unknown path")));
  EXPECT_TRUE(logged("voice input: no local app data directory (unknown path); Windows dictation stays on the Windows "
                     "default input"));
  EXPECT_EQ(apply(mc::InputChoice::explicit_id("usb")), "laptop");
  EXPECT_TRUE(host_->process_default_calls().empty());
  EXPECT_TRUE(logged("voice input: capture=recogniser could not record the capture override (no marker location); "
                     "recording on the Windows default input instead of the resolved one"));
  EXPECT_EQ(default_device(), "laptop");
}

TEST_F(EndpointOverride, AFailedPolicyTakesItsFreshMarkerBackAndAFailedRoleKeepsIt) {
  host_->set_default_input("laptop", false);
  launch();
  host_->set_input_policy(std::unexpected(std::string("no policy")));
  EXPECT_EQ(apply(mc::InputChoice::explicit_id("usb")), "laptop");
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_TRUE(logged("voice input: capture=recogniser audio policy config did not activate: no policy [apartment none]; "
                     "recording on the Windows default input instead of the resolved one"));

  host_->set_input_policy(std::string("process"));
  host_->fail_process_default(Role::Multimedia, "refused");
  EXPECT_EQ(apply(mc::InputChoice::explicit_id("usb")), "laptop");
  // Every role is tried; the first failure is the one told, and the clear after it fails too.
  const auto calls = host_->process_default_calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(OverrideCalls(calls.begin(), calls.begin() + 3), override_roles("usb"));
  EXPECT_EQ(OverrideCalls(calls.begin() + 3, calls.end()), override_roles(std::nullopt));
  EXPECT_TRUE(logged("voice input: capture=recogniser SetPersistedDefaultAudioEndpoint failed for role 1: refused "
                     "[interface process, apartment none]; recording on the Windows default input instead of the "
                     "resolved one"));
  EXPECT_TRUE(logged("voice input: could not clear the capture override: SetPersistedDefaultAudioEndpoint failed for "
                     "role 1: refused [interface process, apartment none]"));
  EXPECT_TRUE(std::filesystem::exists(marker())) << "a failed clear keeps its marker for the next try";

  // The next use tries the clear again and, once it works, the marker goes.
  host_->fail_process_default(Role::Multimedia, std::nullopt);
  eo::release_override(*runtime_);
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(EndpointOverride, TheMarkerIsAnEmptyPrivateFile) {
  host_->set_default_input("laptop", false);
  launch();
  apply(mc::InputChoice::explicit_id("usb"));
  struct stat st {};
  ASSERT_EQ(::stat(marker().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace capture_test
