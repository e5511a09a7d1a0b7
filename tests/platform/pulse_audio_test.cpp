// The libpulse reader against a real, private sound server with a real player (pacat) on it.
#include "platform/media/media_sessions.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"

extern char** environ;

namespace {

namespace pm = platform::media;
using namespace std::chrono_literals;

pid_t spawn(std::vector<std::string> args, const std::string& log) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  return peers::poll_until(done, limit, 50ms);
}

class PulseAudioReal : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "run").c_str(), 0700);
    ::mkdir((dir_ / "home").c_str(), 0700);
    runtime_.emplace("XDG_RUNTIME_DIR", (dir_ / "run").string());
    home_.emplace("HOME", (dir_ / "home").string());
    server_env_.emplace("PULSE_SERVER", "unix:" + (dir_ / "native").string());
    server_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--load=module-null-sink",
                     "--load=module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string()},
                    (dir_ / "server.log").string());
    if (server_ <= 0) GTEST_SKIP() << "pulseaudio cannot be started (is it installed?)";
    if (!wait_for([&] { return (audio_ = pm::pulse_audio_sessions()) != nullptr; })) {
      GTEST_SKIP() << "the private sound server did not come up";
    }
  }
  void TearDown() override {
    stop(player_);
    stop(server_);
  }

  // A player of a loud square wave, long enough for the test.
  void play() {
    const auto sound = dir_ / "tone.raw";
    {
      std::ofstream out(sound, std::ios::binary);
      for (int i = 0; i < 8000 * 30; ++i) {
        const std::int16_t v = (i / 20) % 2 ? 16000 : -16000;
        out.write(reinterpret_cast<const char*>(&v), sizeof v);
      }
    }
    player_ = spawn({"pacat", "--raw", "--format=s16le", "--channels=1", "--rate=8000", sound.string()},
                    (dir_ / "player.log").string());
    ASSERT_GT(player_, 0) << "pacat cannot be started";
  }

  peers::TempDir dir_{"korvel-pulse"};
  std::optional<peers::ScopedEnv> runtime_, home_, server_env_;
  pid_t server_ = -1, player_ = -1;
  std::shared_ptr<pm::AudioSessions> audio_;
};

TEST_F(PulseAudioReal, ListsAPlayersStreamAndSetsItsVolume) {
  play();
  std::vector<pm::AudioSessionEntry> listed;
  ASSERT_TRUE(wait_for([&] {
    auto l = audio_->list();
    if (l) listed = *l;
    return l && !listed.empty();
  })) << "the player's stream never showed";
  ASSERT_EQ(listed.size(), 1u);
  const auto& entry = listed.front();
  // "<sink>|<executable path>%<pid>", and the executable is the player's own.
  const auto bar = entry.identifier.find('|');
  ASSERT_NE(bar, std::string::npos) << entry.identifier;
  EXPECT_GT(bar, 0u);
  EXPECT_TRUE(entry.identifier.ends_with("/pacat%" + std::to_string(player_))) << entry.identifier;

  EXPECT_TRUE(audio_->has_volume(entry));
  auto volume = audio_->master_volume(entry);
  ASSERT_TRUE(volume && *volume);
  EXPECT_NEAR(**volume, 1.0, 0.001);

  ASSERT_TRUE(audio_->set_master_volume(entry, 0.5f));
  volume = audio_->master_volume(entry);
  ASSERT_TRUE(volume && *volume);
  EXPECT_NEAR(**volume, 0.5, 0.001);

  EXPECT_EQ(audio_->active(entry), std::optional<bool>(true));
  ASSERT_TRUE(audio_->has_meter(entry));
  auto peak = audio_->peak(entry);
  ASSERT_TRUE(peak && *peak) << (peak ? peak->error() : "no meter");
  EXPECT_GT(**peak, 0.001);
  EXPECT_LE(**peak, 1.0);
}

TEST_F(PulseAudioReal, AStreamThatEndedIsAnErrorNotACrash) {
  play();
  std::vector<pm::AudioSessionEntry> listed;
  ASSERT_TRUE(wait_for([&] {
    auto l = audio_->list();
    if (l) listed = *l;
    return l && !listed.empty();
  }));
  stop(player_);
  player_ = -1;
  ASSERT_TRUE(wait_for([&] {
    auto l = audio_->list();
    return l && l->empty();
  }));
  const auto& gone = listed.front();
  EXPECT_FALSE(audio_->has_volume(gone));
  EXPECT_FALSE(audio_->set_master_volume(gone, 0.5f));
  EXPECT_EQ(audio_->active(gone), std::nullopt);
}

TEST(PulseAudioNoServer, NoServerAnswersGivesNoReader) {
  peers::TempDir dir{"korvel-pulse"};
  peers::ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "absent").string());
  EXPECT_EQ(pm::pulse_audio_sessions(), nullptr);
}

}  // namespace
