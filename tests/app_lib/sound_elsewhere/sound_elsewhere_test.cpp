// The sound-elsewhere command over fakes of its two readers, and the microphone rule over
// listings of recording streams.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app_lib/desktop_consent/microphone_use.hpp"
#include "app_lib/sound_elsewhere/sound_elsewhere.hpp"
#include "base/async/runtime.hpp"

namespace sound_elsewhere_test {

namespace se = app_lib::sound_elsewhere;
using nlohmann::json;
using platform::media::RecordingStream;

struct Fakes {
  bool microphone = false, playing = false, throws = false;
  std::vector<std::string> calls;
  se::Readers readers() {
    return {[this](bool own) {
              calls.push_back(own ? "microphone(own)" : "microphone");
              if (throws) throw std::runtime_error("registry gone");
              return microphone;
            },
            [this] {
              calls.push_back("playing");
              return playing;
            }};
  }
};

std::expected<std::string, std::string> call(Fakes& fakes, const json& args) {
  base::async::Runtime runtime;
  return runtime.block_on(se::korvel_sound_elsewhere(runtime, fakes.readers(), args));
}

TEST(SoundElsewhere, AsksTheMicrophoneThenThePlayersAndAnswersBoth) {
  Fakes fakes;
  fakes.playing = true;
  EXPECT_EQ(call(fakes, {{"ownCapture", true}}), R"({"playing":true,"microphone":false})");
  EXPECT_EQ(fakes.calls, (std::vector<std::string>{"microphone(own)", "playing"}));
  fakes.microphone = true;
  fakes.playing = false;
  EXPECT_EQ(call(fakes, {{"ownCapture", false}}), R"({"playing":false,"microphone":true})");
  fakes.throws = true;
  EXPECT_EQ(call(fakes, {{"ownCapture", false}}), R"({"playing":false,"microphone":false})") << "a failed job answers false twice";
}

TEST(SoundElsewhere, OwnCaptureIsARequiredBool) {
  Fakes fakes;
  auto missing = call(fakes, json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `ownCapture` for command `korvel_sound_elsewhere`: command korvel_sound_elsewhere missing required key ownCapture");
  auto text = call(fakes, {{"ownCapture", "yes"}});
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("invalid args `ownCapture` for command `korvel_sound_elsewhere`: ")) << text.error();
  EXPECT_TRUE(fakes.calls.empty());
}

TEST(MicrophoneInUseElsewhere, CountsOtherProgramsRecordingAMicrophoneNow) {
  const app_lib::desktop_consent::MicrophoneUseContext context{100, [](std::int64_t pid) { return pid == 101; }};
  struct Case {
    RecordingStream stream;
    bool own_capture;
    bool in_use;
  };
  const Case cases[] = {
      {{"/usr/bin/obs", 7, false, false}, false, true},
      {{"/usr/bin/OBS", 7, false, false}, true, true},
      {{"/usr/bin/obs", 7, true, false}, false, false},              // paused
      {{"/usr/bin/obs", 7, false, true}, false, false},              // records an output's monitor
      {{"/opt/korvel/korvel-desktop", 55, false, false}, false, false},  // the program's executable
      {{"/usr/bin/anything", 100, false, false}, false, false},      // the program's own process
      {{"/usr/bin/helper", 101, false, false}, true, false},         // a helper while the program captures
      {{"/usr/bin/helper", 101, false, false}, false, true},
      {{"msedgewebview2.exe", std::nullopt, false, false}, true, false},
      {{"msedgewebview2.exe", std::nullopt, false, false}, false, true},
      {{"SpeechRuntime.exe", std::nullopt, false, false}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_lib::desktop_consent::microphone_in_use_elsewhere(c.own_capture, {c.stream}, context), c.in_use)
        << c.stream.executable << " own_capture=" << c.own_capture;
  }
  EXPECT_FALSE(app_lib::desktop_consent::microphone_in_use_elsewhere(false, {}, context));
}

}  // namespace sound_elsewhere_test
