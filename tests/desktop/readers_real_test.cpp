// The desktop readers against real peers in a private desktop session: an MPRIS player on the
// session bus (mpris_player.py), the GTK3 probe window's elements under points, and the
// installed applications with mousepad among them.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "app_lib/companion_core/desktop_media_smtc_windows.hpp"
#include "peers/build_paths.hpp"
#include "platform/desktop/x11.hpp"
#include "platform/media/media_sessions.hpp"
#include "session.hpp"

namespace readers_real_test {

using namespace app_lib;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

TEST(RealMediaSessions, AnMprisPlayerIsListedPausedAndTakesCommands) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  (*session)->enter();
  const std::string player_script = std::string(KORVEL_FIXTURES_DIR) + "/desktop/mpris_player.py";
  ASSERT_TRUE((*session)->launch({"/usr/bin/python3", player_script, "probeplayer.instance3"}, "ready"));
  using namespace companion_core::desktop_media_smtc_windows;
  MediaServices services = MediaServices::system();
  services.sessions = platform::media::mpris_sessions();
  const MediaPlayer player{"Probe Player", "probeplayer"};

  auto state = read_player_state(services, player);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->playback_state, "paused");
  EXPECT_EQ(state->title, "Probe Song");
  EXPECT_EQ(state->artist, "Probe Band");
  EXPECT_EQ(state->album, "Probe Record");
  EXPECT_DOUBLE_EQ(state->position_seconds, 42.0);
  EXPECT_EQ(state->shuffle, false);
  EXPECT_EQ(state->repeat, false);

  auto played = send_media_command(services, player, companion_core::desktop_media_control::Play{});
  ASSERT_TRUE(played) << played.error();
  EXPECT_EQ(played->before.playback_state, "paused");
  EXPECT_EQ(played->after.playback_state, "playing");
  auto next = send_media_command(services, player, companion_core::desktop_media_control::NextTrack{});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->after.title, "Probe Song 2");
  auto shuffled = send_media_command(services, player, companion_core::desktop_media_control::SetShuffle{true});
  ASSERT_TRUE(shuffled) << shuffled.error();
  EXPECT_EQ(shuffled->after.shuffle, true);
  auto sought = send_media_command(services, player, companion_core::desktop_media_control::Seek{10'000});
  ASSERT_TRUE(sought) << sought.error();
  EXPECT_DOUBLE_EQ(sought->after.position_seconds, 10.0);
  // Another application's session is playing, but without a sound server the audio streams
  // cannot be listed: nothing counts as heard.
  EXPECT_FALSE(other_media_audible(services));
  auto paused = send_media_command(services, player, companion_core::desktop_media_control::Pause{});
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(paused->after.playback_state, "paused");

  EXPECT_TRUE(read_player_state(services, MediaPlayer{"Spotify", "spotify"}).error().starts_with("app_not_running: Spotify"));
}

}  // namespace readers_real_test
