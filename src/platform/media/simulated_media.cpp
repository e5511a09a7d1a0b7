#include "platform/media/simulated_media.hpp"

#include <algorithm>

namespace platform::media {

namespace {
constexpr std::chrono::milliseconds kRequestBound{2000};
}

class SimulatedMediaSessions::Session final : public MediaSession {
 public:
  Session(std::shared_ptr<SimulatedMediaSessions> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}

  std::expected<std::string, std::string> app_id() override {
    return read([](const SimulatedPlayer& p) { return p.app_id; });
  }
  std::expected<PlaybackInfo, std::string> playback() override {
    return read([](const SimulatedPlayer& p) { return p.playback; });
  }
  std::expected<TrackProperties, std::string> properties() override {
    return read([](const SimulatedPlayer& p) { return p.properties; });
  }
  std::expected<Timeline, std::string> timeline() override {
    return read([](const SimulatedPlayer& p) { return p.timeline; });
  }
  std::expected<bool, std::string> transport(Transport request) override {
    static constexpr const char* kWords[] = {"play", "pause", "play_pause", "next", "previous"};
    return owner_->request(id_, kWords[static_cast<int>(request)]);
  }
  std::expected<bool, std::string> change_position(std::int64_t ticks) override {
    return owner_->request(id_, "position " + std::to_string(ticks));
  }
  std::expected<bool, std::string> change_shuffle(bool enabled) override {
    return owner_->request(id_, std::string("shuffle ") + (enabled ? "1" : "0"));
  }
  std::expected<bool, std::string> change_repeat(RepeatMode mode) override {
    return owner_->request(id_, "repeat " + std::to_string(static_cast<int>(mode)));
  }

 private:
  template <class F>
  auto read(F f) -> decltype(f(std::declval<const SimulatedPlayer&>())) {
    std::lock_guard lock(owner_->mutex_);
    for (const auto& [id, p] : owner_->players_) {
      if (id == id_) return f(p);
    }
    return std::unexpected(std::string("the session is gone"));
  }
  std::shared_ptr<SimulatedMediaSessions> owner_;
  std::uint64_t id_;
};

std::size_t SimulatedMediaSessions::add(SimulatedPlayer player) {
  std::lock_guard lock(mutex_);
  players_.emplace_back(next_id_++, std::move(player));
  return players_.size() - 1;
}

void SimulatedMediaSessions::remove(std::size_t index) {
  std::lock_guard lock(mutex_);
  players_.erase(players_.begin() + static_cast<std::ptrdiff_t>(index));
}

void SimulatedMediaSessions::update(std::size_t index, const std::function<void(SimulatedPlayer&)>& change) {
  std::lock_guard lock(mutex_);
  change(players_.at(index).second);
}

SimulatedPlayer SimulatedMediaSessions::player(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return players_.at(index).second;
}

void SimulatedMediaSessions::fail_manager(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  manager_failure_ = std::move(reason);
}

void SimulatedMediaSessions::fail_list(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  list_failure_ = std::move(reason);
}

void SimulatedMediaSessions::at(std::chrono::milliseconds after, std::function<void(SimulatedMediaSessions&)> event) {
  std::lock_guard lock(mutex_);
  events_.push_back(Event{elapsed_ + after, std::move(event)});
}

std::chrono::milliseconds SimulatedMediaSessions::elapsed() const {
  std::lock_guard lock(mutex_);
  return elapsed_;
}

int SimulatedMediaSessions::list_calls() const {
  std::lock_guard lock(mutex_);
  return list_calls_;
}

std::expected<MediaSessions::Listed, MediaSessions::ListError> SimulatedMediaSessions::sessions() {
  std::lock_guard lock(mutex_);
  ++list_calls_;
  if (manager_failure_) return std::unexpected(ListError{true, *manager_failure_});
  if (list_failure_) return std::unexpected(ListError{false, *list_failure_});
  Listed out;
  auto self = shared_from_this();
  for (const auto& entry : players_) out.emplace_back(std::make_shared<Session>(self, entry.first));
  return out;
}

std::expected<bool, std::string> SimulatedMediaSessions::request(std::uint64_t id, const std::string& word) {
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(players_.begin(), players_.end(), [&](const auto& e) { return e.first == id; });
    if (it == players_.end()) return std::unexpected(std::string("the session is gone"));
    delay = it->second.answer_delay;
  }
  if (delay > kRequestBound) {
    sleep_for(kRequestBound);
    std::lock_guard lock(mutex_);
    auto it = std::find_if(players_.begin(), players_.end(), [&](const auto& e) { return e.first == id; });
    if (it != players_.end()) ++it->second.cancelled;
    return std::unexpected(std::string(kPlayerTimeout));
  }
  if (delay.count() > 0) sleep_for(delay);
  std::function<void(SimulatedPlayer&, const std::string&)> hook;
  std::expected<bool, std::string> answer = true;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(players_.begin(), players_.end(), [&](const auto& e) { return e.first == id; });
    if (it == players_.end()) return std::unexpected(std::string("the session is gone"));
    it->second.requests.push_back(word);
    answer = it->second.answer;
    if (answer && *answer && it->second.on_request) it->second.on_request(it->second, word);
  }
  return answer;
}

std::chrono::steady_clock::time_point SimulatedMediaSessions::now() {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::time_point(elapsed_);
}

void SimulatedMediaSessions::sleep_for(std::chrono::milliseconds duration) {
  std::chrono::milliseconds target;
  {
    std::lock_guard lock(mutex_);
    target = elapsed_ + duration;
  }
  while (true) {
    std::function<void(SimulatedMediaSessions&)> run;
    {
      std::lock_guard lock(mutex_);
      auto next = std::min_element(events_.begin(), events_.end(), [](const Event& a, const Event& b) { return a.due < b.due; });
      if (next == events_.end() || next->due > target) {
        elapsed_ = target;
        return;
      }
      elapsed_ = std::max(elapsed_, next->due);
      run = std::move(next->run);
      events_.erase(next);
    }
    run(*this);
  }
}

// ---- audio ----

std::size_t SimulatedAudioSessions::add(SimulatedAudioSession session) {
  std::lock_guard lock(mutex_);
  sessions_.push_back(std::move(session));
  return sessions_.size() - 1;
}

SimulatedAudioSession SimulatedAudioSessions::session(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return sessions_.at(index);
}

void SimulatedAudioSessions::fail_list(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  list_failure_ = std::move(reason);
}

int SimulatedAudioSessions::list_calls() const {
  std::lock_guard lock(mutex_);
  return list_calls_;
}

std::expected<std::vector<AudioSessionEntry>, std::string> SimulatedAudioSessions::list() {
  std::lock_guard lock(mutex_);
  ++list_calls_;
  if (list_failure_) return std::unexpected(*list_failure_);
  std::vector<AudioSessionEntry> out;
  for (std::size_t i = 0; i < sessions_.size(); ++i) out.push_back(AudioSessionEntry{sessions_[i].identifier, i});
  return out;
}

std::optional<std::expected<double, std::string>> SimulatedAudioSessions::master_volume(const AudioSessionEntry& entry) {
  std::lock_guard lock(mutex_);
  const auto& s = sessions_.at(entry.key);
  if (!s.volume) return std::nullopt;
  if (s.fail_volume) return std::expected<double, std::string>(std::unexpected(std::string("volume unreadable")));
  return std::expected<double, std::string>(*s.volume);
}

std::expected<void, std::string> SimulatedAudioSessions::set_master_volume(const AudioSessionEntry& entry, float level) {
  std::lock_guard lock(mutex_);
  auto& s = sessions_.at(entry.key);
  if (!s.volume) return std::unexpected(std::string("the stream has no volume"));
  if (s.fail_volume) return std::unexpected(std::string("the stream refused the volume"));
  s.volume = level;
  return {};
}

bool SimulatedAudioSessions::has_volume(const AudioSessionEntry& entry) {
  std::lock_guard lock(mutex_);
  return sessions_.at(entry.key).volume.has_value();
}

std::optional<bool> SimulatedAudioSessions::active(const AudioSessionEntry& entry) {
  std::lock_guard lock(mutex_);
  return sessions_.at(entry.key).active;
}

bool SimulatedAudioSessions::has_meter(const AudioSessionEntry& entry) {
  std::lock_guard lock(mutex_);
  return !sessions_.at(entry.key).peaks.empty();
}

std::optional<std::expected<double, std::string>> SimulatedAudioSessions::peak(const AudioSessionEntry& entry) {
  std::lock_guard lock(mutex_);
  auto& s = sessions_.at(entry.key);
  if (s.peaks.empty()) return std::nullopt;
  const double value = s.peaks[std::min(s.peaks_read, s.peaks.size() - 1)];
  ++s.peaks_read;
  return std::expected<double, std::string>(value);
}

}  // namespace platform::media
