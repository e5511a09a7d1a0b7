#pragma once
// The media players of the user's session as the media actions see them: the sessions players
// publish (on Linux the MPRIS players on the session bus), each with a play state, the current
// track, a position and transport requests, and the per-application audio streams with their
// volume, state and level (on Linux PulseAudio's sink inputs).
//
// Implementations: MPRIS over libdbus (mpris.cpp), used when a session bus is there; and the
// simulations of simulated_media.hpp, set up by tests. Audio streams are the sound server's sink
// inputs through libpulse (pulse_audio.cpp); when no sound server runs, `no_audio_sessions`
// answers as the system does without one.
//
// Threads: every operation may be called from any thread and blocks its caller (one bounded
// round trip to the player per call). Callers on the asynchronous runtime run them on the
// blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::media {

enum class PlaybackStatus { Playing, Paused, Changing, Stopped };
enum class RepeatMode { None, Track, List };

struct PlaybackInfo {
  PlaybackStatus status = PlaybackStatus::Stopped;
  std::optional<bool> shuffle;        // none: the player does not say
  std::optional<RepeatMode> repeat;   // none: the player does not say
  // The controls the session offers.
  bool can_seek = false;
  bool can_shuffle = false;
  bool can_repeat = false;
};

struct TrackProperties {
  std::optional<std::string> title, artist, album;  // none: unreadable
};

// Positions and instants in 100-nanosecond ticks; the instant is since 1 January 1601 UTC.
struct Timeline {
  std::optional<std::int64_t> position;
  // When the position was read by the player; none (or 0) when the position is of this moment.
  std::optional<std::int64_t> last_updated;
};

enum class Transport { Play, Pause, PlayPause, Next, Previous };

// The error of a player call, rendered as the call's message and its code in parentheses.
inline constexpr const char* kPlayerTimeout = "the player did not answer in time (0x800705B4)";

// One player's session. Each request waits at most 2 seconds for the player; a request left
// unanswered is cancelled and fails with kPlayerTimeout. `true` when the player took it.
class MediaSession {
 public:
  virtual ~MediaSession() = default;
  // The application id the session was published under (MPRIS: the bus name after
  // "org.mpris.MediaPlayer2.", e.g. "spotify" or "vlc.instance42").
  virtual std::expected<std::string, std::string> app_id() = 0;
  virtual std::expected<PlaybackInfo, std::string> playback() = 0;
  virtual std::expected<TrackProperties, std::string> properties() = 0;
  virtual std::expected<Timeline, std::string> timeline() = 0;
  virtual std::expected<bool, std::string> transport(Transport request) = 0;
  virtual std::expected<bool, std::string> change_position(std::int64_t ticks) = 0;
  virtual std::expected<bool, std::string> change_shuffle(bool enabled) = 0;
  virtual std::expected<bool, std::string> change_repeat(RepeatMode mode) = 0;
};

class MediaSessions {
 public:
  virtual ~MediaSessions() = default;
  // The sessions in the system's order; an entry that cannot be read is an inner error. The
  // outer error: the session manager cannot be reached, or it cannot list its sessions.
  using Listed = std::vector<std::expected<std::shared_ptr<MediaSession>, std::string>>;
  struct ListError {
    bool manager_unavailable = false;
    std::string text;
  };
  virtual std::expected<Listed, ListError> sessions() = 0;
  // The waits of the media logic pass through these, so a simulation runs them in virtual time.
  virtual std::chrono::steady_clock::time_point now();
  virtual void sleep_for(std::chrono::milliseconds duration);
};

// One application audio stream of an output device.
struct AudioSessionEntry {
  // The stream's identifier; it holds the path of the process's executable followed by "%" and
  // further parts (Linux: "<sink>|<executable path>%<pid>").
  std::string identifier;
  std::uint64_t key = 0;  // names the stream within its back-end
};

class AudioSessions {
 public:
  virtual ~AudioSessions() = default;
  // Every stream of every active output device, devices in order. The error: the sound system
  // cannot be reached (the text that names why) or its devices cannot be read.
  virtual std::expected<std::vector<AudioSessionEntry>, std::string> list() = 0;
  // The volume control of a stream; none when it has none.
  virtual std::optional<std::expected<double, std::string>> master_volume(const AudioSessionEntry& entry) = 0;
  virtual std::expected<void, std::string> set_master_volume(const AudioSessionEntry& entry, float level) = 0;
  virtual bool has_volume(const AudioSessionEntry& entry) = 0;
  virtual std::optional<bool> active(const AudioSessionEntry& entry) = 0;
  virtual bool has_meter(const AudioSessionEntry& entry) = 0;
  // The stream's peak level, 0.0 to 1.0; none when it has no meter; an error when reading failed.
  virtual std::optional<std::expected<double, std::string>> peak(const AudioSessionEntry& entry) = 0;
};

// The session bus's MPRIS players; the bus named by DBUS_SESSION_BUS_ADDRESS at each call.
std::shared_ptr<MediaSessions> mpris_sessions();
// No sound server: listing fails with "audio device enumerator is unavailable: " and `reason`.
std::shared_ptr<AudioSessions> no_audio_sessions(std::string reason);
// The sound server's sink inputs, identified as "<sink name>|<executable path>%<pid>", keyed by
// their index; none when no server answers within about a second. Each call connects anew.
std::shared_ptr<AudioSessions> pulse_audio_sessions();

// One recording stream of the sound server (a source output): who records, and from what.
struct RecordingStream {
  std::string executable;           // the process's executable path, else the binary name it gave
  std::optional<std::int64_t> pid;  // none: the client did not say
  bool corked = false;              // paused: not recording now
  bool from_monitor = false;        // records what an output plays, not a microphone
};
// The sound server's recording streams, in its order; the error names why no server answered
// (about a second at most) or why the streams could not be read.
std::expected<std::vector<RecordingStream>, std::string> pulse_recording_streams();

// The program's players and audio streams (replaceable by tests and tools).
std::shared_ptr<MediaSessions> system_media_sessions();
std::shared_ptr<MediaSessions> set_system_media_sessions(std::shared_ptr<MediaSessions> sessions);
std::shared_ptr<AudioSessions> system_audio_sessions();
std::shared_ptr<AudioSessions> set_system_audio_sessions(std::shared_ptr<AudioSessions> sessions);

}  // namespace platform::media
