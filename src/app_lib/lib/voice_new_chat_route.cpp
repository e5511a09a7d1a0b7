#include "app_lib/lib/voice_new_chat_route.hpp"

#include <chrono>
#include <limits>

#include "base/async/clock.hpp"
#include "base/json/record.hpp"

namespace app_lib::lib {

constexpr auto json_record(const NativeVoiceNewChatRoute*) {
  using T = NativeVoiceNewChatRoute;
  namespace j = base::json;
  return j::record<T>("NativeVoiceNewChatRoute", j::field<&T::client_request_id>("clientRequestId"),
                      j::field<&T::agent_id>("agentId"), j::field<&T::frame_id>("frameId"),
                      j::field<&T::expires_at>("expiresAt"));
}
KORVEL_JSON_HOOKS(NativeVoiceNewChatRoute)

std::uint64_t unix_millis(const base::async::Clock& clock) {
  const auto since_epoch = clock.system_now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::uint64_t voice_new_chat_route_expiry(std::uint64_t now_ms) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return now_ms > max - kVoiceNewChatRouteLifetimeMs ? max : now_ms + kVoiceNewChatRouteLifetimeMs;
}

VoiceNewChatRouteSlot::VoiceNewChatRouteSlot(const base::async::Clock& clock) : clock_(clock) {}

void VoiceNewChatRouteSlot::store(NativeVoiceNewChatRoute route) {
  // Time is read before the lock is taken.
  route.expires_at = voice_new_chat_route_expiry(unix_millis(clock_));
  std::lock_guard lock(mutex_);
  route_ = std::move(route);
}

std::optional<NativeVoiceNewChatRoute> VoiceNewChatRouteSlot::load() {
  std::lock_guard lock(mutex_);
  if (!route_) return std::nullopt;
  if (unix_millis(clock_) >= route_->expires_at) {
    route_.reset();
    return std::nullopt;
  }
  return route_;
}

bool VoiceNewChatRouteSlot::remove(const std::optional<std::string>& client_request_id) {
  std::lock_guard lock(mutex_);
  if (!route_) return false;
  if (client_request_id && *client_request_id != route_->client_request_id) return false;
  route_.reset();
  return true;
}

VoiceNewChatRouteSlot& voice_new_chat_route_slot() {
  static VoiceNewChatRouteSlot slot(base::async::real_clock());
  return slot;
}

void store_voice_new_chat_route(NativeVoiceNewChatRoute route) { voice_new_chat_route_slot().store(std::move(route)); }

std::optional<NativeVoiceNewChatRoute> load_voice_new_chat_route() { return voice_new_chat_route_slot().load(); }

bool remove_voice_new_chat_route(const std::optional<std::string>& client_request_id) {
  return voice_new_chat_route_slot().remove(client_request_id);
}

std::expected<NativeVoiceNewChatRoute, std::string> parse_voice_new_chat_route(std::string_view command,
                                                                              std::string_view key,
                                                                              const base::json::Value& args) {
  return base::json::read_arg<NativeVoiceNewChatRoute>(args, command, key);
}

}  // namespace app_lib::lib
