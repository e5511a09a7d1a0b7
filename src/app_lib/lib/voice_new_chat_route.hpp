#pragma once
// The voice new-chat route: one pending request, armed by the web UI, to start a new chat from
// voice. The process keeps at most one route, readable from every window, and lets it lapse
// ten minutes after it was armed. Nothing native acts on it: it is only stored, returned and
// cleared for the pages.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/read.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::lib {

struct NativeVoiceNewChatRoute {
  std::string client_request_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> frame_id;
  std::uint64_t expires_at = 0;  // milliseconds since 1970-01-01 UTC
  bool operator==(const NativeVoiceNewChatRoute&) const = default;
};

// Read from an object (camelCase keys) or a four-element array; written as an object with the
// keys clientRequestId, agentId, frameId, expiresAt (absent ids as null).
void json_read(const base::json::Node& node, NativeVoiceNewChatRoute& out);
void json_write(base::json::Ordered& out, const NativeVoiceNewChatRoute& value);

// How long an armed route stays readable.
inline constexpr std::uint64_t kVoiceNewChatRouteLifetimeMs = 600'000;

// The wall clock in whole milliseconds since 1970 (0 when it reads earlier).
std::uint64_t unix_millis(const base::async::Clock& clock);
// The expiry of a route armed at `now_ms`: 10 minutes later, saturating.
std::uint64_t voice_new_chat_route_expiry(std::uint64_t now_ms);

// The slot that holds at most one route. Each operation holds the slot's lock for its whole
// check-and-update.
class VoiceNewChatRouteSlot {
 public:
  explicit VoiceNewChatRouteSlot(const base::async::Clock& clock);

  // Replaces any route with `route`, whose expiry becomes now + 10 minutes (saturating); the
  // expiry the caller sent is never kept.
  void store(NativeVoiceNewChatRoute route);
  // A copy of the route while it has not lapsed. At or after its expiry the slot is emptied and
  // nothing is answered.
  std::optional<NativeVoiceNewChatRoute> load();
  // Empties the slot when no id is given or the id equals the stored one byte for byte; answers
  // whether a route was cleared. Expiry is not consulted.
  bool remove(const std::optional<std::string>& client_request_id);

 private:
  const base::async::Clock& clock_;
  std::mutex mutex_;
  std::optional<NativeVoiceNewChatRoute> route_;
};

// The process-wide slot (wall clock of the real clock), empty at start.
VoiceNewChatRouteSlot& voice_new_chat_route_slot();

// Bodies of "arm_voice_new_chat_route", "read_voice_new_chat_route" and
// "clear_voice_new_chat_route" on the process-wide slot.
void store_voice_new_chat_route(NativeVoiceNewChatRoute route);
std::optional<NativeVoiceNewChatRoute> load_voice_new_chat_route();
bool remove_voice_new_chat_route(const std::optional<std::string>& client_request_id);

// The command's argument `route` (object or four-element array), or the invalid-arguments
// error naming `key` and `command`.
std::expected<NativeVoiceNewChatRoute, std::string> parse_voice_new_chat_route(std::string_view command,
                                                                              std::string_view key,
                                                                              const base::json::Value& args);

}  // namespace app_lib::lib
