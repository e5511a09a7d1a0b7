#pragma once
// The player behind the media actions, reached through the media sessions players publish (on
// this system their MPRIS interface) and, for its volume, through the audio streams of the
// sound server: finding the player's session, reading its state, sending one command, playing a
// player link through the desktop's opener, and hearing whether another application plays sound.
//
// Threads: every operation blocks its caller (each player request for at most 2 seconds); the
// executor runs the task bodies (send_media_command, read_player_state, read_player_status,
// other_media_audible) on the blocking pool. Nothing is kept between calls.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app_lib/companion_core/desktop_actions/media_params.hpp"
#include "app_lib/companion_core/desktop_media_control.hpp"
#include "app_lib/desktop_paths/open_reveal.hpp"
#include "platform/media/media_sessions.hpp"

namespace app_lib::companion_core::desktop_media_smtc_windows {

using desktop_media_control::MediaCommand;
using desktop_media_control::MediaSessionState;

// What the media work is done with; tests give their own.
struct MediaServices {
  std::shared_ptr<platform::media::MediaSessions> sessions;
  std::shared_ptr<platform::media::AudioSessions> audio;
  desktop_paths::Launcher launcher;  // opens player links (xdg-open)
  // The running processes' executable names, lower case (an empty list when unreadable).
  std::function<std::vector<std::string>()> process_names;
  static MediaServices system();
};

// The player of an adapter: its name in messages and its executable (and MPRIS id) here.
struct MediaPlayer {
  std::string name;        // "Spotify"
  std::string executable;  // "spotify"
};
MediaPlayer player_of(const desktop_actions::MediaAdapter& adapter);

// The session's application id belongs to the player: it is the executable's name or that name
// followed by "." and an instance (ASCII case ignored).
bool session_belongs_to(std::string_view app_id, const MediaPlayer& player);

using Session = std::shared_ptr<platform::media::MediaSession>;
std::expected<Session, std::string> list_sessions(const MediaServices& services, const MediaPlayer& player);
std::expected<MediaSessionState, std::string> session_state(const MediaServices& services, const MediaPlayer& player,
                                                            platform::media::MediaSession& session);

struct MediaCommandOutcome {
  MediaSessionState before, after;
  bool uri_played = false;
  bool navigation_only = false;
};
std::expected<MediaCommandOutcome, std::string> send_media_command(const MediaServices& services, const MediaPlayer& player,
                                                                   const MediaCommand& command);
std::expected<MediaSessionState, std::string> read_player_state(const MediaServices& services, const MediaPlayer& player);

struct NotRunning {
  bool operator==(const NotRunning&) const = default;
};
using PlayerStatus = std::variant<NotRunning, MediaSessionState>;
std::expected<PlayerStatus, std::string> read_player_status(const MediaServices& services, const MediaPlayer& player);
bool player_process_running(const MediaServices& services, const MediaPlayer& player);

enum class Control { Seeking, Shuffle, Repeat };
std::expected<void, std::string> require_control(const MediaPlayer& player, platform::media::MediaSession& session,
                                                 Control control);
std::expected<void, std::string> check_command_answer(const MediaPlayer& player, std::string_view command,
                                                      const std::expected<bool, std::string>& answer);

// The text to open for a player link and whether opening it starts playback: a track or album
// link gets ":play" appended; any other opens unchanged and only navigates the player.
struct UriToOpen {
  std::string text;
  bool starts_playback = false;
  bool operator==(const UriToOpen&) const = default;
};
UriToOpen uri_to_open(std::string_view uri);
// Opens the text with the desktop's opener on a thread of its own and waits for it.
std::expected<void, std::string> open_uri_on_thread(const MediaServices& services, const std::string& text);

// ---- audio streams ----
std::expected<std::vector<platform::media::AudioSessionEntry>, std::string> list_audio_sessions(const MediaServices& services);
std::optional<std::uint8_t> player_volume(const MediaServices& services, const MediaPlayer& player);
std::expected<void, std::string> set_player_volume(const MediaServices& services, const MediaPlayer& player,
                                                   std::uint8_t level);

// Another application's session says it is playing and its sound is heard (or cannot be
// measured). Never fails: every failure gives false.
bool other_media_audible(const MediaServices& services);

}  // namespace app_lib::companion_core::desktop_media_smtc_windows
