#include "app_lib/companion_core/desktop_media_control.hpp"

namespace app_lib::companion_core::desktop_media_control {

using Json = nlohmann::json;

std::string_view command_word(const MediaCommand& command) {
  static constexpr std::string_view kWords[] = {"play",       "pause", "play_pause",  "next_track", "previous_track",
                                                "set_volume", "seek",  "set_shuffle", "set_repeat"};
  return kWords[command.index()];
}

std::expected<MediaCommand, std::string> media_control(const desktop_actions::MediaAdapter& adapter,
                                                      const desktop_actions::MediaControlParams& params) {
  if (auto checked = desktop_actions::check_media_control(params, adapter.uri_scheme); !checked) {
    return std::unexpected(checked.error());
  }
  const std::string& c = params.command;
  if (c == "play") return Play{params.uri, params.context_uri};
  if (c == "pause") return Pause{};
  if (c == "play_pause") return PlayPause{};
  if (c == "next_track") return NextTrack{};
  if (c == "previous_track") return PreviousTrack{};
  if (c == "set_volume") return SetVolume{*params.volume};
  if (c == "seek") return Seek{*params.position_ms};
  if (c == "set_shuffle") return SetShuffle{*params.enabled};
  return SetRepeat{*params.enabled};
}

namespace {
bool same_track(const MediaSessionState& a, const MediaSessionState& b) {
  return a.title == b.title && a.artist == b.artist && a.album == b.album;
}
bool track_moved(const MediaSessionState& before, const MediaSessionState& after) {
  return !same_track(before, after) || after.position_seconds < before.position_seconds;
}
}  // namespace

bool media_effect_seen(const MediaSessionState& before, const MediaSessionState& after, const MediaCommand& command) {
  const bool playing = after.playback_state == "playing";
  if (const auto* play = std::get_if<Play>(&command)) {
    if (!play->uri) return playing;
    return playing && (!same_track(before, after) || after.position_seconds < before.position_seconds ||
                       before.playback_state != "playing");
  }
  if (std::holds_alternative<Pause>(command)) return !playing;
  if (std::holds_alternative<PlayPause>(command)) return after.playback_state != before.playback_state;
  if (std::holds_alternative<NextTrack>(command)) return track_moved(before, after);
  if (std::holds_alternative<PreviousTrack>(command)) {
    return track_moved(before, after) && (before.position_seconds >= 1.0 || playing);
  }
  if (std::holds_alternative<SetVolume>(command)) return true;
  if (const auto* seek = std::get_if<Seek>(&command)) {
    const double offset = after.position_seconds - static_cast<double>(seek->position_ms) / 1000.0;
    return offset >= -1.0 && offset <= 3.0;
  }
  if (const auto* shuffle = std::get_if<SetShuffle>(&command)) return after.shuffle == shuffle->enabled;
  const auto& repeat = std::get<SetRepeat>(command);
  return after.repeat == repeat.enabled;
}

namespace {
Json optional_bool(const std::optional<bool>& value) { return value ? Json(*value) : Json(nullptr); }
Json volume_json(const MediaSessionState& state) {
  return state.sound_volume ? Json(static_cast<int>(*state.sound_volume)) : Json(nullptr);
}
}  // namespace

Json track_json(const MediaSessionState& state) {
  return Json{{"title", state.title}, {"artist", state.artist}, {"album", state.album}};
}

Json media_state(const desktop_actions::MediaAdapter& adapter, const std::optional<MediaSessionState>& state) {
  Json out{{"status", "ok"},
           {"lane", "media_session"},
           {"route_id", "media_session.media_status"},
           {"target_app", adapter.name},
           {"bundle_id", adapter.bundle_id},
           {"playback_state", state ? state->playback_state : std::string("not_running")},
           {"moves_system_cursor", false},
           {"focus_changed", false},
           {"verification_level", "direct"}};
  if (state) {
    out["track"] = track_json(*state);
    out["player_position_seconds"] = state->position_seconds;
    out["sound_volume"] = volume_json(*state);
    out["shuffle"] = optional_bool(state->shuffle);
    out["repeat"] = optional_bool(state->repeat);
  }
  return out;
}

Json media_result(const desktop_actions::MediaAdapter& adapter, const MediaCommand& command, const MediaSessionState& state,
                  bool settled, bool uri_played, bool navigation_only) {
  Json out{{"status", "ok"},
           {"lane", "media_session"},
           {"route_id", "media_session.media_control"},
           {"target_app", adapter.name},
           {"bundle_id", adapter.bundle_id},
           {"command", command_word(command)},
           {"playback_state", state.playback_state},
           {"track", track_json(state)},
           {"sound_volume", volume_json(state)},
           {"settled", settled},
           {"moves_system_cursor", false},
           {"focus_changed", uri_played ? Json(nullptr) : Json(false)},
           {"verification_level", "track_readback"}};
  if (std::holds_alternative<Seek>(command)) out["player_position_seconds"] = state.position_seconds;
  if (std::holds_alternative<SetShuffle>(command)) out["shuffle"] = optional_bool(state.shuffle);
  if (std::holds_alternative<SetRepeat>(command)) out["repeat"] = optional_bool(state.repeat);
  if (navigation_only) out["navigation_only"] = true;
  return out;
}

}  // namespace app_lib::companion_core::desktop_media_control
