#include "app_lib/companion_core/desktop_media_smtc_windows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app_lib/claude_app_process.hpp"
#include "app_lib/companion_core/desktop_media_smtc_mapping.hpp"

namespace app_lib::companion_core::desktop_media_smtc_windows {

namespace pm = platform::media;
using namespace std::chrono_literals;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return l(x) == l(y);
         });
}

std::string no_session(const MediaPlayer& player) {
  return fmt::format(
      "app_not_running: {} has no Windows media session; open {} (and start playback once if it was just opened) before "
      "media control",
      player.name, player.name);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Now as ticks since 1 January 1601 UTC; 0 before 1970.
std::int64_t now_ticks() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  __int128 ticks = (static_cast<__int128>(secs.count()) + 11644473600) * 10'000'000 + nanos / 100;
  if (ticks > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ticks);
}

std::string state_word(pm::PlaybackStatus status) {
  switch (status) {
    case pm::PlaybackStatus::Playing: return "playing";
    case pm::PlaybackStatus::Paused: return "paused";
    case pm::PlaybackStatus::Changing: return "changing";
    case pm::PlaybackStatus::Stopped: return "stopped";
  }
  return "stopped";
}

MediaSessionState placeholder() {
  MediaSessionState s;
  s.playback_state = "stopped";
  return s;
}

}  // namespace

MediaServices MediaServices::system() {
  MediaServices s;
  s.sessions = pm::system_media_sessions();
  s.audio = pm::system_audio_sessions();
  s.launcher = desktop_paths::system_launcher();
  s.process_names = [] {
    std::vector<std::string> names;
    for (auto& p : claude_app_process::list_processes()) names.push_back(std::move(p.exe_name));
    return names;
  };
  return s;
}

MediaPlayer player_of(const desktop_actions::MediaAdapter& adapter) {
  return MediaPlayer{std::string(adapter.name), std::string(adapter.uri_scheme)};
}

bool session_belongs_to(std::string_view app_id, const MediaPlayer& player) {
  if (iequals(app_id, player.executable)) return true;
  return app_id.size() > player.executable.size() + 1 && app_id[player.executable.size()] == '.' &&
         iequals(app_id.substr(0, player.executable.size()), player.executable);
}

std::expected<Session, std::string> list_sessions(const MediaServices& services, const MediaPlayer& player) {
  auto listed = services.sessions->sessions();
  if (!listed) {
    if (listed.error().manager_unavailable) {
      return std::unexpected("the Windows media session manager is unavailable: " + listed.error().text);
    }
    return std::unexpected("could not list the Windows media sessions: " + listed.error().text);
  }
  for (auto& entry : *listed) {
    if (!entry || !*entry) continue;
    auto id = (*entry)->app_id();
    if (id && session_belongs_to(*id, player)) return *entry;
  }
  return std::unexpected(no_session(player));
}

std::expected<MediaSessionState, std::string> session_state(const MediaServices&, const MediaPlayer& player,
                                                            pm::MediaSession& session) {
  auto failed = [&](const std::string& e) { return std::unexpected(fmt::format("could not read {}'s media session: {}", player.name, e)); };
  auto playback = session.playback();
  if (!playback) return failed(playback.error());
  auto props = session.properties();
  if (!props) return failed(props.error());
  auto timeline = session.timeline();
  if (!timeline) return failed(timeline.error());
  MediaSessionState s;
  s.playback_state = state_word(playback->status);
  std::int64_t position = timeline->position.value_or(0);
  const std::int64_t updated = timeline->last_updated.value_or(0);
  if (s.playback_state == "playing" && updated > 0) {
    const std::int64_t now = now_ticks();
    if (now > updated) position = saturating_add(position, now - updated);
  }
  s.position_seconds = static_cast<double>(position) / 10'000'000.0;
  s.title = props->title.value_or("");
  s.artist = props->artist.value_or("");
  s.album = props->album.value_or("");
  s.shuffle = playback->shuffle;
  if (playback->repeat) s.repeat = *playback->repeat != pm::RepeatMode::None;
  return s;
}

std::expected<void, std::string> require_control(const MediaPlayer& player, pm::MediaSession& session, Control control) {
  static constexpr const char* kWords[] = {"seeking", "shuffle", "repeat"};
  auto playback = session.playback();
  bool offered = false;
  if (playback) {
    offered = control == Control::Seeking   ? playback->can_seek
              : control == Control::Shuffle ? playback->can_shuffle
                                            : playback->can_repeat;
  }
  if (offered) return {};
  std::string hint;
  if (control != Control::Seeking) {
    hint = fmt::format("; press {} with {} in front instead", control == Control::Shuffle ? "Ctrl+S" : "Ctrl+R", player.name);
  }
  return std::unexpected(fmt::format("unsupported_by_player: {}'s Windows media session does not offer {}{}", player.name,
                                     kWords[static_cast<int>(control)], hint));
}

std::expected<void, std::string> check_command_answer(const MediaPlayer& player, std::string_view command,
                                                      const std::expected<bool, std::string>& answer) {
  if (!answer) return std::unexpected(fmt::format("could not send {} to {}'s media session: {}", command, player.name, answer.error()));
  if (!*answer) return std::unexpected(fmt::format("{}'s media session declined {}", player.name, command));
  return {};
}

UriToOpen uri_to_open(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) return UriToOpen{std::string(uri), false};
  std::string_view kind = uri.substr(colon + 1);
  kind = kind.substr(0, kind.find(':'));
  if (kind == "track" || kind == "album") return UriToOpen{std::string(uri) + ":play", true};
  return UriToOpen{std::string(uri), false};
}

std::expected<void, std::string> open_uri_on_thread(const MediaServices& services, const std::string& text) {
  std::expected<std::optional<int>, std::string> result = std::unexpected(std::string("the uri open thread panicked"));
  bool panicked = false;
  std::thread opener([&] {
    try {
      result = services.launcher({"xdg-open", text});
    } catch (...) {
      panicked = true;
    }
  });
  opener.join();
  if (panicked) return std::unexpected(std::string("the uri open thread panicked"));
  if (!result) return std::unexpected(fmt::format("the spotify: link handler could not open the uri (code {})", 127));
  if (result->has_value() && **result != 0) {
    return std::unexpected(fmt::format("the spotify: link handler could not open the uri (code {})", **result));
  }
  return {};
}

namespace {

std::expected<MediaCommandOutcome, std::string> play_link(const MediaServices& services, const MediaPlayer& player,
                                                          const std::string& uri) {
  auto found = list_sessions(services, player);
  MediaSessionState before = placeholder();
  if (!found) {
    if (!player_process_running(services, player)) return std::unexpected(found.error());
  } else {
    auto state = session_state(services, player, **found);
    if (!state) return std::unexpected(state.error());
    before = *state;
  }
  const UriToOpen target = uri_to_open(uri);
  if (auto opened = open_uri_on_thread(services, target.text); !opened) return std::unexpected(opened.error());
  MediaSessionState after = before;
  if (found) {
    auto state = session_state(services, player, **found);
    if (!state) return std::unexpected(state.error());
    after = *state;
  } else {
    const auto first = services.sessions->now();
    while (true) {
      auto appeared = list_sessions(services, player);
      if (appeared) {
        auto state = session_state(services, player, **appeared);
        if (!state) return std::unexpected(state.error());
        after = *state;
        break;
      }
      if (services.sessions->now() - first >= 2s) break;
      services.sessions->sleep_for(100ms);
    }
  }
  after.sound_volume = player_volume(services, player);
  return MediaCommandOutcome{before, after, true, !target.starts_playback};
}

}  // namespace

std::expected<MediaCommandOutcome, std::string> send_media_command(const MediaServices& services, const MediaPlayer& player,
                                                                   const MediaCommand& command) {
  using namespace desktop_media_control;
  if (const auto* play = std::get_if<Play>(&command)) {
    if (play->uri && play->context_uri) {
      return std::unexpected(fmt::format(
          "unsupported_by_player: {} on Windows cannot start a track inside a context; play the context uri itself, or the "
          "track uri alone",
          player.name));
    }
    if (play->uri) return play_link(services, player, *play->uri);
  }
  auto session = list_sessions(services, player);
  if (!session) return std::unexpected(session.error());
  auto before = session_state(services, player, **session);
  if (!before) return std::unexpected(before.error());
  const std::string_view word = command_word(command);
  pm::MediaSession& s = **session;
  std::expected<bool, std::string> answer = true;
  if (std::holds_alternative<SetVolume>(command)) {
    if (auto set = set_player_volume(services, player, std::get<SetVolume>(command).level); !set) {
      return std::unexpected(set.error());
    }
  } else {
    if (std::holds_alternative<Play>(command)) {
      answer = s.transport(pm::Transport::Play);
    } else if (std::holds_alternative<Pause>(command)) {
      answer = s.transport(pm::Transport::Pause);
    } else if (std::holds_alternative<PlayPause>(command)) {
      answer = s.transport(pm::Transport::PlayPause);
    } else if (std::holds_alternative<NextTrack>(command)) {
      answer = s.transport(pm::Transport::Next);
    } else if (std::holds_alternative<PreviousTrack>(command)) {
      answer = s.transport(pm::Transport::Previous);
    } else if (const auto* seek = std::get_if<Seek>(&command)) {
      if (auto ok = require_control(player, s, Control::Seeking); !ok) return std::unexpected(ok.error());
      std::int64_t ticks = 0;
      if (seek->position_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 10'000)) {
        ticks = std::numeric_limits<std::int64_t>::max();
      } else {
        ticks = static_cast<std::int64_t>(seek->position_ms) * 10'000;
      }
      answer = s.change_position(ticks);
    } else if (const auto* shuffle = std::get_if<SetShuffle>(&command)) {
      if (auto ok = require_control(player, s, Control::Shuffle); !ok) return std::unexpected(ok.error());
      answer = s.change_shuffle(shuffle->enabled);
    } else {
      const auto& repeat = std::get<SetRepeat>(command);
      if (auto ok = require_control(player, s, Control::Repeat); !ok) return std::unexpected(ok.error());
      answer = s.change_repeat(repeat.enabled ? pm::RepeatMode::List : pm::RepeatMode::None);
    }
    if (auto ok = check_command_answer(player, word, answer); !ok) return std::unexpected(ok.error());
  }
  auto after = session_state(services, player, s);
  if (!after) return std::unexpected(after.error());
  after->sound_volume = player_volume(services, player);
  return MediaCommandOutcome{*before, *after, false, false};
}

std::expected<MediaSessionState, std::string> read_player_state(const MediaServices& services, const MediaPlayer& player) {
  auto session = list_sessions(services, player);
  if (!session) return std::unexpected(session.error());
  return session_state(services, player, **session);
}

std::expected<PlayerStatus, std::string> read_player_status(const MediaServices& services, const MediaPlayer& player) {
  if (!player_process_running(services, player)) return NotRunning{};
  auto state = read_player_state(services, player);
  if (!state) return std::unexpected(state.error());
  state->sound_volume = player_volume(services, player);
  return *state;
}

bool player_process_running(const MediaServices& services, const MediaPlayer& player) {
  if (!services.process_names) return false;
  for (const auto& name : services.process_names()) {
    if (iequals(name, player.executable)) return true;
  }
  return false;
}

// ---- audio streams ----

std::expected<std::vector<pm::AudioSessionEntry>, std::string> list_audio_sessions(const MediaServices& services) {
  return services.audio->list();
}

namespace {
std::vector<pm::AudioSessionEntry> player_streams(const MediaServices& services, const MediaPlayer& player,
                                                  const std::vector<pm::AudioSessionEntry>& all) {
  std::vector<pm::AudioSessionEntry> kept;
  for (const auto& entry : all) {
    if (desktop_media_smtc_mapping::audio_session_matches_executable(entry.identifier, player.executable) &&
        services.audio->has_volume(entry)) {
      kept.push_back(entry);
    }
  }
  return kept;
}
}  // namespace

std::optional<std::uint8_t> player_volume(const MediaServices& services, const MediaPlayer& player) {
  auto all = list_audio_sessions(services);
  if (!all) return std::nullopt;
  auto kept = player_streams(services, player, *all);
  if (kept.empty()) return std::nullopt;
  auto volume = services.audio->master_volume(kept.front());
  if (!volume || !*volume) return std::nullopt;
  double v = **volume;
  if (std::isnan(v)) return 0;
  v = std::clamp(v, 0.0, 1.0) * 100.0;
  return static_cast<std::uint8_t>(std::round(v));
}

std::expected<void, std::string> set_player_volume(const MediaServices& services, const MediaPlayer& player,
                                                   std::uint8_t level) {
  auto all = list_audio_sessions(services);
  if (!all) return std::unexpected(all.error());
  auto kept = player_streams(services, player, *all);
  if (kept.empty()) {
    return std::unexpected(
        fmt::format("app_not_running: {} has no audio session yet; start playback once, then set its volume", player.name));
  }
  const float value = static_cast<float>(std::min<int>(level, 100)) / 100.0f;
  for (const auto& entry : kept) {
    if (auto set = services.audio->set_master_volume(entry, value); !set) {
      return std::unexpected(fmt::format("could not set {}'s volume: {}", player.name, set.error()));
    }
  }
  return {};
}

bool other_media_audible(const MediaServices& services) {
  auto listed = services.sessions->sessions();
  if (!listed) return false;
  std::vector<std::string> playing;
  for (auto& entry : *listed) {
    if (!entry || !*entry) continue;
    auto playback = (*entry)->playback();
    if (!playback || playback->status != pm::PlaybackStatus::Playing) continue;
    auto id = (*entry)->app_id();
    if (!id) continue;
    std::string lower = *id;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.find("korvel") != std::string::npos) continue;
    playing.push_back(*id);
  }
  if (playing.empty()) return false;
  auto streams = list_audio_sessions(services);
  if (!streams) return false;
  std::optional<std::set<std::string>> running;
  for (const auto& id : playing) {
    std::vector<pm::AudioSessionEntry> own;
    for (const auto& s : *streams) {
      if (desktop_media_smtc_mapping::audio_session_matches_app(id, s.identifier)) own.push_back(s);
    }
    if (!own.empty()) {
      std::vector<pm::AudioSessionEntry> metered;
      for (const auto& s : own) {
        if (services.audio->active(s).value_or(false) && services.audio->has_meter(s)) metered.push_back(s);
      }
      if (metered.empty()) continue;
      for (int pass = 0; pass < 5; ++pass) {
        if (pass > 0) services.sessions->sleep_for(50ms);
        for (const auto& s : metered) {
          auto peak = services.audio->peak(s);
          if (peak && *peak && **peak > 0.001) return true;
        }
      }
      continue;
    }
    if (id.find('!') != std::string::npos) continue;
    auto exe = desktop_media_smtc_mapping::executable_for_app_id(id);
    if (!exe) return true;
    if (!running) {
      running.emplace();
      if (services.process_names) {
        for (auto& n : services.process_names()) running->insert(n);
      }
    }
    if (running->empty()) return true;
    // This system's executables have no ".exe": either form is the same program.
    const std::string bare = exe->ends_with(".exe") ? exe->substr(0, exe->size() - 4) : *exe;
    if (!running->contains(*exe) && !running->contains(bare)) return true;
  }
  return false;
}

}  // namespace app_lib::companion_core::desktop_media_smtc_windows
