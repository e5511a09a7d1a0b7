#include "app_lib/companion_core/event_receiver/held_address.hpp"

#include <mutex>
#include <set>

#include <fmt/format.h>

namespace app_lib::companion_core::event_receiver {

namespace {

struct HeldPorts {
  std::mutex mutex;
  std::multiset<std::uint16_t> ports;
};

HeldPorts& held_ports() {
  static HeldPorts* held = new HeldPorts();  // never destroyed: holders may end at exit
  return *held;
}

}  // namespace

HeldPort::HeldPort(std::uint16_t port) : port_(port) {
  auto& held = held_ports();
  std::lock_guard lock(held.mutex);
  held.ports.insert(port);
}

HeldPort::~HeldPort() {
  auto& held = held_ports();
  std::lock_guard lock(held.mutex);
  if (auto it = held.ports.find(port_); it != held.ports.end()) held.ports.erase(it);
}

bool holds_receiver_port(std::uint16_t port) {
  auto& held = held_ports();
  std::lock_guard lock(held.mutex);
  return port != 0 && held.ports.contains(port);
}

std::optional<std::string> held_receiver_url(std::uint16_t port) {
  if (!holds_receiver_port(port)) return std::nullopt;
  return fmt::format("http://127.0.0.1:{}", port);
}

}  // namespace app_lib::companion_core::event_receiver
