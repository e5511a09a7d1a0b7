#include "app_lib/lib/commands/prepared_voice.hpp"

#include <atomic>
#include <system_error>

namespace app_lib::lib {

namespace {

struct Slot {
  std::mutex mutex;
  std::optional<PreparedVoice> clip;
};

Slot& slot() {
  static Slot s;
  return s;
}

// Discarding a clip closes its queue, unless the queue was taken out first.
void discard_clip(std::optional<PreparedVoice>& clip) {
  if (clip && clip->queue) clip->queue->close();
  clip.reset();
}

}  // namespace

std::atomic<std::uint64_t>& reply_voice_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

void discard_chunk(const AudioChunk& chunk) {
  std::error_code ec;
  std::filesystem::remove(chunk.path, ec);
}

ChunkQueue::~ChunkQueue() {
  for (const auto& chunk : chunks_) discard_chunk(chunk);
}

bool ChunkQueue::enqueue(AudioChunk chunk) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      chunks_.push_back(std::move(chunk));
      changed_.notify_all();
      return true;
    }
  }
  discard_chunk(chunk);
  return false;
}

void ChunkQueue::close() {
  std::deque<AudioChunk> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(chunks_);
  }
  changed_.notify_all();
  for (const auto& chunk : dropped) discard_chunk(chunk);
}

void ChunkQueue::finish() {
  std::lock_guard lock(mutex_);
  if (status_ == Status::running) status_ = Status::finished;
  changed_.notify_all();
}

void ChunkQueue::fail(std::string error) {
  std::lock_guard lock(mutex_);
  if (status_ == Status::running) {
    status_ = Status::failed;
    error_ = std::move(error);
  }
  changed_.notify_all();
}

ChunkQueue::Look ChunkQueue::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  auto changed = [&] { return !chunks_.empty() || status_ != Status::running || closed_; };
  if (!changed()) changed_.wait_for(lock, wait, changed);
  Look look;
  if (!chunks_.empty()) {
    look.chunk = std::move(chunks_.front());
    chunks_.pop_front();
    return look;
  }
  look.status = status_;
  look.error = error_;
  return look;
}

ChunkQueue::Glance ChunkQueue::glance(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  auto changed = [&] { return !chunks_.empty() || status_ != Status::running || closed_; };
  if (!changed()) changed_.wait_for(lock, wait, changed);
  return Glance{!chunks_.empty(), status_, error_, closed_};
}

bool ChunkQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

ChunkQueue::Status ChunkQueue::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::size_t ChunkQueue::size() const {
  std::lock_guard lock(mutex_);
  return chunks_.size();
}

bool ChunkQueue::ready() const {
  std::lock_guard lock(mutex_);
  return !chunks_.empty() || status_ == Status::finished;
}

void store_prepared_voice(PreparedVoice clip) {
  std::optional<PreparedVoice> old;
  {
    std::lock_guard lock(slot().mutex);
    old = std::exchange(slot().clip, std::move(clip));
  }
  discard_clip(old);
}

bool store_prepared_voice_if_empty(PreparedVoice clip) {
  std::lock_guard lock(slot().mutex);
  if (slot().clip) return false;
  slot().clip = std::move(clip);
  return true;
}

void discard_prepared_voice(std::string_view id) {
  std::optional<PreparedVoice> old;
  {
    std::lock_guard lock(slot().mutex);
    if (slot().clip && slot().clip->id == id) old = std::exchange(slot().clip, std::nullopt);
  }
  discard_clip(old);
}

std::expected<std::shared_ptr<ChunkQueue>, std::string> take_matching_prepared_voice(std::string_view id,
                                                                                      std::string_view text,
                                                                                      std::string_view voice) {
  std::lock_guard lock(slot().mutex);
  auto& clip = slot().clip;
  const std::uint64_t generation = reply_voice_generation().load();
  const bool matches = clip && clip->id == id && clip->generation == generation && clip->text == text &&
                       clip->voice == voice && clip->queue && clip->queue->ready();
  if (!matches) return std::unexpected(std::string(kPreparedVoiceMismatch));
  std::shared_ptr<ChunkQueue> queue = std::move(clip->queue);
  clip.reset();
  return queue;
}

void take_prepared_voice() {
  std::optional<PreparedVoice> old;
  {
    std::lock_guard lock(slot().mutex);
    old = std::exchange(slot().clip, std::nullopt);
  }
  discard_clip(old);
}

std::optional<std::string> prepared_voice_id() {
  std::lock_guard lock(slot().mutex);
  if (!slot().clip) return std::nullopt;
  return slot().clip->id;
}

}  // namespace app_lib::lib
