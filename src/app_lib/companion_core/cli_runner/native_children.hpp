#pragma once
// Shared helpers for native sub-agent events: the common contract fields every native sub-agent
// event carries, the table that keeps the execution first attributed to each native id, and the
// streamed-text store that turns a sub-agent's text deltas into paced messages.
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::cli_runner::native_children {

using Value = nlohmann::json;

// Sets `native_event_contract`, `native_capabilities`, `occupancy` and, when given with 1 to 255
// bytes, `native_run_id` (with `run_identity_source`, and `run_started` when started) and `model`
// (with `model_source` "observed").
void native_event_contract_json(Value& event, const std::optional<std::string>& native_run_id,
                                const std::string& run_identity_source, bool run_started,
                                const std::optional<std::string>& model);

// The identity first recorded for `native_id`, recording `candidate` when the id is new; an empty
// id, or an unknown id with an empty candidate, gives the candidate back unrecorded.
std::string first_identity_for_native_id(std::map<std::string, std::string>& table, const std::string& native_id,
                                         const std::string& candidate);

// The message buffer of a session's stream state: a sub-agent's streamed message fragments, kept
// per (native id, item id) key and part id, turned into progress texts at most every 100 ms and
// into final messages when the sub-agent comes to rest. Not synchronised: callers hold the lock of
// whatever holds it. Bounds: 200 keys (the oldest is forgotten), 200 parts per key, 128,000
// characters per key.
struct MessageBuffer {
  using Key = std::pair<std::string, std::string>;
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kMaxKeys = 200;
  static constexpr std::size_t kMaxParts = 200;
  static constexpr std::size_t kMaxChars = 128'000;

  std::deque<Key> order;
  std::chrono::nanoseconds flush_interval = std::chrono::milliseconds(100);
  std::map<Key, TimePoint> last_flush;
  std::set<Key> pending;
  std::map<Key, std::vector<std::pair<std::string, std::string>>> items;
};

// Adds a fragment to one part of a key (appended, or replacing the part's text); the key's joined
// text when it is due for a flush (not empty), nothing otherwise.
std::optional<std::string> upsert_native_child(MessageBuffer& buffer, MessageBuffer::TimePoint now,
                                               const std::string& native_id, const std::string& item_id,
                                               const std::string& part_id, const std::string& fragment, bool append);
// The pending texts of every key of `native_id`, as final assistant messages {id, role, text, final}.
std::vector<Value> append_child_message(MessageBuffer& buffer, MessageBuffer::TimePoint now, const std::string& native_id);
void remove_native_child(MessageBuffer& buffer, const std::string& native_id, const std::string& item_id);
// Counting and cutting in Unicode scalar values.
std::size_t char_count(const std::string& text);
std::string first_chars(const std::string& text, std::size_t count);

}  // namespace app_lib::companion_core::cli_runner::native_children
