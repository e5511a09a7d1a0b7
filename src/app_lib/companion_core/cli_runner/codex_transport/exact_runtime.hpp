#pragma once
// Delivery of one summary turn to the exact runtime whose close the exact close claimed, whatever
// its agent kind. The runtime is addressed by key, identity generation and close ticket, so a
// runtime replaced or claimed by another close meanwhile is never prompted. Its transport is
// lent out of the registry entry while the prompt travels (the registry lock is not held across
// the delivery) and is always given back, also when the delivery fails or the caller abandons
// the call.
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport {

struct ExactRuntimeRef {
  std::string key;
  IdentityGeneration generation;
  std::optional<CloseTicket> ticket;
};

inline constexpr std::string_view kExactRuntimeDisappeared = "exact runtime disappeared";
inline constexpr std::string_view kExactRuntimeDisappearedWhileSending = "exact runtime disappeared while sending summary";

// The placeholder a lent-out entry holds: a Claude Code transport without standard input.
class LentOutTransport final : public RuntimeTransport {
 public:
  TransportKind kind() const override { return TransportKind::ClaudeStream; }
  boost::asio::awaitable<std::expected<void, std::string>> deliver_turn(Value content) override;
  bool accepts_input() const { return false; }
};

boost::asio::awaitable<std::expected<void, std::string>> deliver_turn(std::shared_ptr<RuntimeRegistry> registry,
                                                                      ExactRuntimeRef exact, std::string prompt);

}  // namespace app_lib::companion_core::cli_runner::codex_transport
