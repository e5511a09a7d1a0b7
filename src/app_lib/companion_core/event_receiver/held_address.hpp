#pragma once
// The receiver ports this process holds. An agent is given a receiver address only while a
// receiver of this process listens on it: a port that failed to bind (held by another program,
// perhaps another user's) is never handed out with a token.
//
// Thread contract: every function and the holder may be used from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::companion_core::event_receiver {

// Marks 127.0.0.1:`port` as held by this process for its lifetime (holders may overlap).
class HeldPort {
 public:
  explicit HeldPort(std::uint16_t port);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
};

bool holds_receiver_port(std::uint16_t port);

// "http://127.0.0.1:<port>" while the port is held; nothing otherwise.
std::optional<std::string> held_receiver_url(std::uint16_t port);

// What the agents' tools answer when no receiver of this program listens.
inline constexpr std::string_view kReceiverNotRunning =
    "The Korvel desktop receiver is not running, so this tool cannot reach the desktop app.";

}  // namespace app_lib::companion_core::event_receiver
