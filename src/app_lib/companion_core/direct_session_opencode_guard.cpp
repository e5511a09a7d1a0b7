#include "app_lib/companion_core/direct_session_opencode_guard.hpp"

#include <chrono>
#include <unordered_map>

#include "base/async/clock.hpp"
#include "base/async/mutex.hpp"
#include "base/json/text.hpp"
#include "app_lib/companion_core/direct_session_opencode.hpp"

namespace app_lib::companion_core::direct_session_opencode_guard {

namespace asio = boost::asio;

namespace {

struct HeldThreads {
  base::async::AsyncMutex mutex;
  std::unordered_map<std::string, base::async::Clock::TimePoint> held;
};
HeldThreads& held_threads() {
  static auto* h = new HeldThreads();
  return *h;
}

const Value& member(const Value& object, std::string_view key) {
  static const Value null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

}  // namespace

bool holds_session(const Value& messages, std::int64_t now_ms) {
  if (!messages.is_array()) return false;
  const Value* info = nullptr;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto& candidate = member(*it, "info");
    const auto& role = member(candidate, "role");
    if (role.is_string() && role.get_ref<const std::string&>() == "assistant") {
      info = &candidate;
      break;
    }
  }
  if (!info) return false;
  const auto& time = member(*info, "time");
  const auto& created = member(time, "created");
  std::int64_t age = now_ms;
  if (created.is_number_unsigned() || (created.is_number_integer() && created.get<std::int64_t>() >= 0)) {
    const auto c = created.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                      created.get<std::uint64_t>(), INT64_MAX))
                                                : created.get<std::int64_t>();
    age = now_ms > c ? now_ms - c : 0;
  }
  if (member(time, "completed").is_number()) return false;
  return age < kHoldWindowMs && member(*info, "error").is_null();
}

asio::awaitable<bool> check_app_hold(std::string base_url, std::string session_id, base::async::Clock& clock) {
  auto url = direct_session_opencode::address(base_url, {"session", session_id, "message"}) + "?limit=4";
  auto requesting = direct_session_opencode::send_request("GET", std::move(url), std::nullopt);
  auto reply = co_await std::move(requesting);
  if (!reply) co_return false;
  auto parsed = base::json::parse(reply->body);
  const auto since_epoch = clock.system_now().time_since_epoch();
  const std::int64_t now_ms =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  co_return holds_session(parsed ? *parsed : Value(), now_ms);
}

asio::awaitable<void> report_app_hold(direct_session_transport::DirectSessionContext ctx, std::string thread_id,
                                      bool held) {
  {
    auto& h = held_threads();
    auto locking = h.mutex.lock();
    auto guard = co_await std::move(locking);
    if (held) {
      h.held.insert_or_assign(thread_id, ctx.time().now());
    } else if (h.held.erase(thread_id) == 0) {
      co_return;
    }
  }
  auto sending = direct_session_transport::send_event(ctx, "opencode", thread_id, "app_hold", Value{{"held", held}});
  co_await std::move(sending);
}

asio::awaitable<std::vector<std::string>> held_threads_due(base::async::Clock::TimePoint now) {
  std::vector<std::string> out;
  auto& h = held_threads();
  auto locking = h.mutex.lock();
  auto guard = co_await std::move(locking);
  for (const auto& [id, since] : h.held)
    if (now - since + std::chrono::seconds(1) >= std::chrono::seconds(10)) out.push_back(id);
  co_return out;
}

}  // namespace app_lib::companion_core::direct_session_opencode_guard
