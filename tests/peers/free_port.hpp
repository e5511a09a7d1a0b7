#pragma once
// A loopback TCP port that was free a moment ago (the system's pick), for a program under test
// that must be told its port up front. Copies of a test run side by side each get their own: the
// port is picked as the program picks its agents' ports, kept from other binds to port 0 until a
// server that reuses addresses binds it.
#include <cstdint>
#include <stdexcept>

#include "app_lib/companion_core/cli_runner/server_endpoints.hpp"

namespace peers {

inline std::uint16_t free_loopback_port() {
  auto port = app_lib::companion_core::cli_runner::server_endpoints::find_free_local_port();
  if (!port) throw std::runtime_error("free_loopback_port: " + port.error());
  return *port;
}

}  // namespace peers
