#pragma once
// The results of the media actions: media_status (what the player is doing) and media_control
// (one command and the state read back after it), and the records both are built from.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/media_params.hpp"

namespace app_lib::companion_core::desktop_media_control {

// The player's state as the media sessions give it.
struct MediaSessionState {
  std::optional<std::uint8_t> sound_volume;  // percent; absent when unknown
  std::string playback_state;                // "playing", "paused", "changing", "stopped"
  std::string title, artist, album;          // empty when unreadable
  double position_seconds = 0;
  std::optional<bool> shuffle, repeat;
  bool operator==(const MediaSessionState&) const = default;
};

struct Play {
  std::optional<std::string> uri, context_uri;
  bool operator==(const Play&) const = default;
};
struct Pause { bool operator==(const Pause&) const = default; };
struct PlayPause { bool operator==(const PlayPause&) const = default; };
struct NextTrack { bool operator==(const NextTrack&) const = default; };
struct PreviousTrack { bool operator==(const PreviousTrack&) const = default; };
struct SetVolume {
  std::uint8_t level = 0;
  bool operator==(const SetVolume&) const = default;
};
struct Seek {
  std::uint64_t position_ms = 0;
  bool operator==(const Seek&) const = default;
};
struct SetShuffle {
  bool enabled = false;
  bool operator==(const SetShuffle&) const = default;
};
struct SetRepeat {
  bool enabled = false;
  bool operator==(const SetRepeat&) const = default;
};
using MediaCommand = std::variant<Play, Pause, PlayPause, NextTrack, PreviousTrack, SetVolume, Seek, SetShuffle, SetRepeat>;

// "play", "pause", "play_pause", "next_track", "previous_track", "set_volume", "seek",
// "set_shuffle", "set_repeat".
std::string_view command_word(const MediaCommand& command);

// The command of checked media_control parameters (desktop_actions::check_media_control first:
// its error is answered).
std::expected<MediaCommand, std::string> media_control(const desktop_actions::MediaAdapter& adapter,
                                                      const desktop_actions::MediaControlParams& params);
// Whether the command's effect shows in the state read after it.
bool media_effect_seen(const MediaSessionState& before, const MediaSessionState& after, const MediaCommand& command);

// {title, artist, album}
nlohmann::json track_json(const MediaSessionState& state);
// media_status's result; no state: the player's process is not running.
nlohmann::json media_state(const desktop_actions::MediaAdapter& adapter, const std::optional<MediaSessionState>& state);
// media_control's result from the last state read after the command.
nlohmann::json media_result(const desktop_actions::MediaAdapter& adapter, const MediaCommand& command,
                            const MediaSessionState& state, bool settled, bool uri_played, bool navigation_only);

}  // namespace app_lib::companion_core::desktop_media_control
