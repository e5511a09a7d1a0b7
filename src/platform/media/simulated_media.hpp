#pragma once
// In-memory players and audio streams for tests. Time is virtual: sleep_for() advances it at once,
// and a player can be made to answer a request only after some time (longer than the 2-second
// bound makes it time out).
#include <functional>
#include <map>
#include <mutex>

#include "platform/media/media_sessions.hpp"

namespace platform::media {

struct SimulatedPlayer {
  std::expected<std::string, std::string> app_id = std::string("spotify");
  std::expected<PlaybackInfo, std::string> playback = PlaybackInfo{};
  std::expected<TrackProperties, std::string> properties = TrackProperties{};
  std::expected<Timeline, std::string> timeline = Timeline{};
  // What the player answers to requests (true: taken), and how long it takes.
  std::expected<bool, std::string> answer = true;
  std::chrono::milliseconds answer_delay{0};
  // Requests received, in order: "play", "pause", "play_pause", "next", "previous",
  // "position <ticks>", "shuffle <0|1>", "repeat <0|1|2>".
  std::vector<std::string> requests;
  int cancelled = 0;  // requests given up on
  // Runs after a request was taken (the test changes the player's state there).
  std::function<void(SimulatedPlayer&, const std::string& request)> on_request;
};

class SimulatedMediaSessions final : public MediaSessions, public std::enable_shared_from_this<SimulatedMediaSessions> {
 public:
  // A new session at the end of the list; its index.
  std::size_t add(SimulatedPlayer player);
  void remove(std::size_t index);
  void update(std::size_t index, const std::function<void(SimulatedPlayer&)>& change);
  SimulatedPlayer player(std::size_t index) const;
  void fail_manager(std::optional<std::string> reason);
  void fail_list(std::optional<std::string> reason);
  // Runs `event` once virtual time has advanced `after` from now.
  void at(std::chrono::milliseconds after, std::function<void(SimulatedMediaSessions&)> event);
  std::chrono::milliseconds elapsed() const;
  int list_calls() const;

  std::expected<Listed, ListError> sessions() override;
  std::chrono::steady_clock::time_point now() override;
  void sleep_for(std::chrono::milliseconds duration) override;

 private:
  class Session;
  struct Event {
    std::chrono::milliseconds due;
    std::function<void(SimulatedMediaSessions&)> run;
  };
  std::expected<bool, std::string> request(std::uint64_t id, const std::string& word);

  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, SimulatedPlayer>> players_;
  std::uint64_t next_id_ = 1;
  std::optional<std::string> manager_failure_, list_failure_;
  std::chrono::milliseconds elapsed_{0};
  std::vector<Event> events_;
  int list_calls_ = 0;
};

struct SimulatedAudioSession {
  std::string identifier;
  std::optional<double> volume = 1.0;  // none: no volume control
  bool fail_volume = false;
  bool active = true;
  // Peaks read in turn (the last repeats); empty: no meter.
  std::vector<double> peaks;
  std::size_t peaks_read = 0;
};

class SimulatedAudioSessions final : public AudioSessions {
 public:
  std::size_t add(SimulatedAudioSession session);
  SimulatedAudioSession session(std::size_t index) const;
  void fail_list(std::optional<std::string> reason);
  int list_calls() const;

  std::expected<std::vector<AudioSessionEntry>, std::string> list() override;
  std::optional<std::expected<double, std::string>> master_volume(const AudioSessionEntry& entry) override;
  std::expected<void, std::string> set_master_volume(const AudioSessionEntry& entry, float level) override;
  bool has_volume(const AudioSessionEntry& entry) override;
  std::optional<bool> active(const AudioSessionEntry& entry) override;
  bool has_meter(const AudioSessionEntry& entry) override;
  std::optional<std::expected<double, std::string>> peak(const AudioSessionEntry& entry) override;

 private:
  mutable std::mutex mutex_;
  std::vector<SimulatedAudioSession> sessions_;
  std::optional<std::string> list_failure_;
  int list_calls_ = 0;
};

}  // namespace platform::media
