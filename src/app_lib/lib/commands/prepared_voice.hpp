#pragma once
// Spoken replies are synthesised in chunks (audio files) that a producer puts into a chunk queue
// and a player takes out in order. A reply can be prepared ahead: its clip waits in one
// process-wide slot until a speak request takes it or something discards it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::lib {

// The reply-voice request generation: raised by every cancel and whenever a speak request
// supersedes the reply before it. Work of an older generation is stale.
std::atomic<std::uint64_t>& reply_voice_generation();

// One synthesised audio file. A chunk owns its file: a chunk that is discarded deletes it.
struct AudioChunk {
  std::filesystem::path path;
  std::uint64_t number = 0;
};
void discard_chunk(const AudioChunk& chunk);  // deletes the file, ignoring failures

// The chunks of one reply, shared by the producer, the player and the prepared clip.
class ChunkQueue {
 public:
  enum class Status { running, finished, failed };

  ~ChunkQueue();  // discards the chunks still waiting

  // Appends the chunk and wakes the waiters; a closed queue discards it and answers false.
  bool enqueue(AudioChunk chunk);
  // Marks the queue closed, discards every waiting chunk and wakes the waiters.
  void close();
  // The producer's end of the stream (once; later calls change nothing).
  void finish();
  void fail(std::string error);

  // The player's look: the first chunk when one waits, else the stream's end or failure,
  // waiting up to `wait` for a change. `running` with no chunk when nothing changed.
  struct Look {
    std::optional<AudioChunk> chunk;
    Status status = Status::running;
    std::string error;
  };
  Look next(std::chrono::milliseconds wait);

  // Waits up to `wait` until a chunk waits, the stream has ended or the queue is closed, and
  // tells which, taking nothing out.
  struct Glance {
    bool chunk = false;
    Status status = Status::running;
    std::string error;
    bool closed = false;
  };
  Glance glance(std::chrono::milliseconds wait);

  bool closed() const;
  Status status() const;
  std::size_t size() const;
  // At least one chunk waits, or the stream has finished.
  bool ready() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<AudioChunk> chunks_;
  bool closed_ = false;
  Status status_ = Status::running;
  std::string error_;
};

// A reply prepared ahead of its speak request.
struct PreparedVoice {
  std::string id;
  std::string text;
  std::string voice;
  std::uint64_t generation = 0;  // the request generation when it was prepared
  std::shared_ptr<ChunkQueue> queue;
};

inline constexpr std::string_view kPreparedVoiceMismatch = "Prepared Korvel voice audio is stale or does not match.";

// Puts a prepared clip into the slot; a clip already there is discarded (its queue closed).
void store_prepared_voice(PreparedVoice clip);
// Puts the clip into an empty slot; false (nothing changed) when the slot already holds one.
bool store_prepared_voice_if_empty(PreparedVoice clip);
// Empties the slot when it holds the clip of exactly this id; any other id changes nothing.
void discard_prepared_voice(std::string_view id);
// Takes the queue out of the slot when the clip has this id, text and voice, belongs to the
// current generation and its queue holds a chunk or has finished; the slot is then empty.
// Otherwise "Prepared Korvel voice audio is stale or does not match." and the slot is unchanged.
std::expected<std::shared_ptr<ChunkQueue>, std::string> take_matching_prepared_voice(std::string_view id,
                                                                                      std::string_view text,
                                                                                      std::string_view voice);
// Empties the slot, discarding any clip in it.
void take_prepared_voice();
// The id of the clip in the slot, if any.
std::optional<std::string> prepared_voice_id();

}  // namespace app_lib::lib
