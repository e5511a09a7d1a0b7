// The media actions against simulated players and audio streams: finding the player's session,
// reading and commanding it, playing links, volumes, the results' JSON and the sound-elsewhere
// check.
#include <gtest/gtest.h>

#include "app_lib/companion_core/desktop_media_control.hpp"
#include "app_lib/companion_core/desktop_media_smtc_mapping.hpp"
#include "app_lib/companion_core/desktop_media_smtc_windows.hpp"
#include "platform/media/simulated_media.hpp"

namespace media_sessions_test {

using namespace app_lib::companion_core;
using namespace desktop_media_smtc_windows;
using namespace desktop_media_control;
using namespace std::chrono_literals;
namespace pm = platform::media;

const desktop_actions::MediaAdapter kSpotify{"com.spotify.client", "Spotify", "spotify"};
const MediaPlayer kPlayer{"Spotify", "spotify"};

pm::SimulatedPlayer paused_player(std::string id = "spotify") {
  pm::SimulatedPlayer p;
  p.app_id = std::move(id);
  pm::PlaybackInfo info;
  info.status = pm::PlaybackStatus::Paused;
  info.shuffle = false;
  info.repeat = pm::RepeatMode::Track;
  info.can_seek = true;
  p.playback = info;
  p.properties = pm::TrackProperties{"Song", "Band", "Record"};
  p.timeline = pm::Timeline{42 * 10'000'000LL, std::nullopt};
  return p;
}

struct MediaActions : ::testing::Test {
  std::shared_ptr<pm::SimulatedMediaSessions> sessions = std::make_shared<pm::SimulatedMediaSessions>();
  std::shared_ptr<pm::SimulatedAudioSessions> audio = std::make_shared<pm::SimulatedAudioSessions>();
  std::vector<std::vector<std::string>> opened;
  std::vector<std::string> processes{"bash", "spotify"};
  MediaServices services() {
    MediaServices s;
    s.sessions = sessions;
    s.audio = audio;
    s.launcher = [this](const std::vector<std::string>& argv) -> std::expected<std::optional<int>, std::string> {
      opened.push_back(argv);
      return std::optional<int>(0);
    };
    s.process_names = [this] { return processes; };
    return s;
  }
};

TEST_F(MediaActions, ThePlayersSessionIsFoundWhereverItStandsAndTheFirstOfTwoWins) {
  sessions->add(paused_player("vlc"));
  auto first = sessions->add(paused_player("spotify.instance7"));
  sessions->add(paused_player("SPOTIFY"));
  sessions->update(first, [](pm::SimulatedPlayer& p) { p.properties = pm::TrackProperties{"First", "", ""}; });
  auto state = read_player_state(services(), kPlayer);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->title, "First");
  EXPECT_EQ(state->playback_state, "paused");
  EXPECT_EQ(state->position_seconds, 42.0);
  EXPECT_EQ(state->repeat, true);  // Track counts as on
  EXPECT_EQ(state->shuffle, false);
  EXPECT_FALSE(session_belongs_to("spotifyd", kPlayer));
}

TEST_F(MediaActions, ListingFailuresAndAMissingSessionHaveTheirTexts) {
  sessions->add(paused_player("vlc"));
  EXPECT_EQ(read_player_state(services(), kPlayer).error(),
            "app_not_running: Spotify has no Windows media session; open Spotify (and start playback once if it was just "
            "opened) before media control");
  sessions->fail_list("bus said no");
  EXPECT_EQ(read_player_state(services(), kPlayer).error(), "could not list the Windows media sessions: bus said no");
  sessions->fail_manager("no session bus");
  EXPECT_EQ(read_player_state(services(), kPlayer).error(), "the Windows media session manager is unavailable: no session bus");
}

TEST_F(MediaActions, StatusIsNotRunningWithoutTheProcessAndCarriesTheVolumeWithIt) {
  sessions->add(paused_player());
  processes = {"bash"};
  auto status = read_player_status(services(), kPlayer);
  ASSERT_TRUE(status);
  EXPECT_TRUE(std::holds_alternative<NotRunning>(*status));
  EXPECT_EQ(sessions->list_calls(), 0);
  auto json = media_state(kSpotify, std::nullopt);
  EXPECT_EQ(json.dump(),
            R"({"bundle_id":"com.spotify.client","focus_changed":false,"lane":"media_session","moves_system_cursor":false,)"
            R"("playback_state":"not_running","route_id":"media_session.media_status","status":"ok","target_app":"Spotify",)"
            R"("verification_level":"direct"})");

  processes = {"spotify"};
  audio->add({"sink0|/usr/share/spotify/spotify%31", 0.125});
  status = read_player_status(services(), kPlayer);
  ASSERT_TRUE(status);
  const auto& state = std::get<MediaSessionState>(*status);
  EXPECT_EQ(state.sound_volume, 13);  // 12.5 rounded away from zero
  EXPECT_EQ(media_state(kSpotify, state).dump(),
            R"({"bundle_id":"com.spotify.client","focus_changed":false,"lane":"media_session","moves_system_cursor":false,)"
            R"("playback_state":"paused","player_position_seconds":42.0,"repeat":true,)"
            R"("route_id":"media_session.media_status","shuffle":false,"sound_volume":13,"status":"ok",)"
            R"("target_app":"Spotify","track":{"album":"Record","artist":"Band","title":"Song"},)"
            R"("verification_level":"direct"})");
}

TEST_F(MediaActions, CommandsAreSentAndTheStateReadBack) {
  auto i = sessions->add(paused_player());
  sessions->update(i, [](pm::SimulatedPlayer& p) {
    p.on_request = [](pm::SimulatedPlayer& self, const std::string& word) {
      if (word == "play") {
        auto info = *self.playback;
        info.status = pm::PlaybackStatus::Playing;
        self.playback = info;
      }
    };
  });
  auto outcome = send_media_command(services(), kPlayer, Play{});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->before.playback_state, "paused");
  EXPECT_EQ(outcome->after.playback_state, "playing");
  EXPECT_TRUE(media_effect_seen(outcome->before, outcome->after, Play{}));
  EXPECT_EQ(sessions->player(i).requests, std::vector<std::string>{"play"});

  auto result = media_result(kSpotify, Pause{}, outcome->after, true, false, false);
  EXPECT_FALSE(result.contains("player_position_seconds"));
  EXPECT_FALSE(result.contains("shuffle"));
  EXPECT_EQ(result["focus_changed"], false);
  EXPECT_EQ(result["verification_level"], "track_readback");
  EXPECT_TRUE(media_result(kSpotify, Seek{1000}, outcome->after, true, false, false).contains("player_position_seconds"));
}

TEST_F(MediaActions, DeclinedAndUnansweredRequestsHaveTheirTextsAndTheLateOneIsCancelled) {
  auto i = sessions->add(paused_player());
  sessions->update(i, [](pm::SimulatedPlayer& p) { p.answer = false; });
  EXPECT_EQ(send_media_command(services(), kPlayer, Pause{}).error(), "Spotify's media session declined pause");
  sessions->update(i, [](pm::SimulatedPlayer& p) {
    p.answer = true;
    p.answer_delay = 5s;
  });
  EXPECT_EQ(send_media_command(services(), kPlayer, Pause{}).error(),
            "could not send pause to Spotify's media session: the player did not answer in time (0x800705B4)");
  EXPECT_EQ(sessions->player(i).cancelled, 1);
  EXPECT_EQ(sessions->elapsed(), 2s);
}

TEST_F(MediaActions, ControlsThePlayerDoesNotOfferAreRefusedBeforeAnythingIsSent) {
  auto i = sessions->add(paused_player());
  EXPECT_EQ(send_media_command(services(), kPlayer, SetShuffle{true}).error(),
            "unsupported_by_player: Spotify's Windows media session does not offer shuffle; press Ctrl+S with Spotify in "
            "front instead");
  sessions->update(i, [](pm::SimulatedPlayer& p) {
    auto info = *p.playback;
    info.can_seek = false;
    p.playback = info;
  });
  EXPECT_EQ(send_media_command(services(), kPlayer, Seek{5}).error(),
            "unsupported_by_player: Spotify's Windows media session does not offer seeking");
  EXPECT_TRUE(sessions->player(i).requests.empty());

  sessions->update(i, [](pm::SimulatedPlayer& p) {
    auto info = *p.playback;
    info.can_seek = info.can_repeat = true;
    p.playback = info;
  });
  ASSERT_TRUE(send_media_command(services(), kPlayer, Seek{UINT64_MAX}));
  ASSERT_TRUE(send_media_command(services(), kPlayer, SetRepeat{true}));
  ASSERT_TRUE(send_media_command(services(), kPlayer, SetRepeat{false}));
  EXPECT_EQ(sessions->player(i).requests,
            (std::vector<std::string>{"position 9223372036854775807", "repeat 2", "repeat 0"}));
}

TEST_F(MediaActions, LinksOpenThroughTheDesktopAndTrackAndAlbumLinksStartPlayback) {
  struct Case {
    std::string uri;
    UriToOpen open;
  };
  for (const Case& c : {Case{"spotify:track:abc", {"spotify:track:abc:play", true}},
                        Case{"spotify:album:x", {"spotify:album:x:play", true}},
                        Case{"spotify:playlist:x", {"spotify:playlist:x", false}},
                        Case{"spotify:show:x", {"spotify:show:x", false}}, Case{"plain", {"plain", false}}}) {
    EXPECT_EQ(uri_to_open(c.uri), c.open) << c.uri;
  }
  EXPECT_EQ(send_media_command(services(), kPlayer, Play{"spotify:track:a", "spotify:album:b"}).error(),
            "unsupported_by_player: Spotify on Windows cannot start a track inside a context; play the context uri itself, "
            "or the track uri alone");
  EXPECT_EQ(sessions->list_calls(), 0);

  // Running without a session: placeholders, and a session that never shows up in 2 s.
  auto outcome = send_media_command(services(), kPlayer, Play{"spotify:playlist:p", std::nullopt});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(opened, (std::vector<std::vector<std::string>>{{"xdg-open", "spotify:playlist:p"}}));
  EXPECT_TRUE(outcome->uri_played);
  EXPECT_TRUE(outcome->navigation_only);
  EXPECT_EQ(outcome->after.playback_state, "stopped");
  EXPECT_EQ(sessions->elapsed(), 2000ms);
  EXPECT_EQ(media_result(kSpotify, Play{"spotify:playlist:p", {}}, outcome->after, false, true, true).dump(),
            R"({"bundle_id":"com.spotify.client","command":"play","focus_changed":null,"lane":"media_session",)"
            R"("moves_system_cursor":false,"navigation_only":true,"playback_state":"stopped",)"
            R"("route_id":"media_session.media_control","settled":false,"sound_volume":null,"status":"ok",)"
            R"("target_app":"Spotify","track":{"album":"","artist":"","title":""},"verification_level":"track_readback"})");

  // The session appears 300 ms after the link was opened.
  sessions->at(300ms, [](pm::SimulatedMediaSessions& s) {
    auto p = paused_player();
    auto info = *p.playback;
    info.status = pm::PlaybackStatus::Playing;
    p.playback = info;
    s.add(p);
  });
  outcome = send_media_command(services(), kPlayer, Play{"spotify:track:t", std::nullopt});
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->navigation_only);
  EXPECT_EQ(outcome->after.playback_state, "playing");

  // Not running: nothing opened.
  sessions->remove(0);
  processes = {};
  opened.clear();
  EXPECT_TRUE(send_media_command(services(), kPlayer, Play{"spotify:track:t", std::nullopt}).error().starts_with("app_not_running"));
  EXPECT_TRUE(opened.empty());
}

TEST_F(MediaActions, VolumeIsReadFromTheFirstStreamAndSetOnEvery) {
  sessions->add(paused_player());
  EXPECT_EQ(send_media_command(services(), kPlayer, SetVolume{50}).error(),
            "app_not_running: Spotify has no audio session yet; start playback once, then set its volume");
  audio->add({"sink0|/usr/bin/other%2", 0.3});
  auto a = audio->add({"sink0|/opt/spotify/spotify%9", 1.0});
  audio->add({"sink0|/opt/spotify/spotify.bak%9", 0.4});
  auto b = audio->add({"sink1|/opt/spotify/spotify%9", 0.2});
  EXPECT_EQ(player_volume(services(), kPlayer), 100);
  auto outcome = send_media_command(services(), kPlayer, SetVolume{150});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(audio->session(a).volume, 1.0);
  EXPECT_EQ(audio->session(b).volume, 1.0);
  EXPECT_EQ(audio->session(2).volume, 0.4);
  ASSERT_TRUE(send_media_command(services(), kPlayer, SetVolume{0}));
  EXPECT_EQ(audio->session(b).volume, 0.0);
  audio->fail_list("audio device enumerator is unavailable: no sound server is running");
  EXPECT_EQ(player_volume(services(), kPlayer), std::nullopt);
}

TEST(MediaMapping, StreamsBelongToExecutablesAndApplications) {
  using namespace desktop_media_smtc_mapping;
  EXPECT_EQ(executable_for_app_id("Spotify.exe"), "spotify.exe");
  EXPECT_EQ(executable_for_app_id("Player.Beta"), "player.exe");
  EXPECT_EQ(executable_for_app_id("Pkg_pub!App"), std::nullopt);
  EXPECT_EQ(executable_for_app_id(".x"), std::nullopt);
  struct Case {
    std::string identifier, executable;
    bool matches;
  };
  for (const Case& c : {Case{R"(x\Spotify.exe%b)", "Spotify.exe", true}, Case{R"(x\Spotify.exe%b)", "spotify.exe", true},
                        Case{R"(x\Spotify.exe%b)", "potify.exe", false}, Case{R"(x\Spotify.exe%b)", "Spotify.ex", false},
                        Case{R"(x\Spotify.exe.bak%b)", "Spotify.exe", false}, Case{"s|/usr/bin/spotify%4", "spotify.exe", true},
                        Case{"s|/usr/bin/spotify", "spotify", true}, Case{"s|/usr/bin/spotifyd%4", "spotify", false}}) {
    EXPECT_EQ(audio_session_matches_executable(c.identifier, c.executable), c.matches) << c.identifier << " " << c.executable;
  }
  EXPECT_TRUE(audio_session_matches_app("Pkg_pub!App", R"(x\apps\pkg_1.0_x64__pub\bin)"));
  EXPECT_FALSE(audio_session_matches_app("Pkg!App", R"(x\apps\pkg_1.0_x64__pub\bin)"));
  EXPECT_TRUE(audio_session_matches_app("vlc", "s|/usr/bin/vlc%3"));
}

TEST_F(MediaActions, OtherMediaIsAudibleOnlyWhenAnotherPlayingApplicationIsHeardOrCannotBeMeasured) {
  auto playing = [](std::string id) {
    auto p = paused_player(std::move(id));
    auto info = *p.playback;
    info.status = pm::PlaybackStatus::Playing;
    p.playback = info;
    return p;
  };
  sessions->add(paused_player("vlc"));
  EXPECT_FALSE(other_media_audible(services()));
  EXPECT_EQ(audio->list_calls(), 0);

  sessions->add(playing("Korvel.Voice"));
  EXPECT_FALSE(other_media_audible(services()));

  auto i = sessions->add(playing("vlc"));
  auto s = audio->add({"sink|/usr/bin/vlc%3", 1.0, false, true, {0.0005}});
  EXPECT_FALSE(other_media_audible(services()));
  EXPECT_EQ(sessions->elapsed(), 200ms);  // five passes, four sleeps
  (void)s;

  auto quiet = std::make_shared<pm::SimulatedAudioSessions>();
  audio = quiet;
  audio->add({"sink|/usr/bin/vlc%3", 1.0, false, true, {0.0, 0.0, 0.002}});
  const auto before = sessions->elapsed();
  EXPECT_TRUE(other_media_audible(services()));
  EXPECT_EQ(sessions->elapsed() - before, 100ms);

  audio = std::make_shared<pm::SimulatedAudioSessions>();
  audio->add({"sink|/usr/bin/vlc%3", 1.0, false, false, {0.9}});  // inactive: silent, no sampling
  EXPECT_FALSE(other_media_audible(services()));

  // No stream: a running program is silent, one that is not running (or an empty process list) is heard.
  audio = std::make_shared<pm::SimulatedAudioSessions>();
  processes = {"vlc"};
  EXPECT_FALSE(other_media_audible(services()));
  processes = {"bash"};
  EXPECT_TRUE(other_media_audible(services()));
  processes = {};
  EXPECT_TRUE(other_media_audible(services()));
  sessions->update(i, [](pm::SimulatedPlayer& p) { p.app_id = std::string("Pkg_pub!App"); });
  EXPECT_FALSE(other_media_audible(services()));
  sessions->fail_manager("the player did not answer in time (0x800705B4)");
  EXPECT_FALSE(other_media_audible(services()));
}

}  // namespace media_sessions_test
