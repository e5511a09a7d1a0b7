#pragma once
// The application's end of the browser bridge's pipe: accepts native-messaging hosts, checks who
// each one is, registers it with the hub and carries frames both ways until it goes.
//
// Runs on the asynchronous runtime: one accept loop per process (guarded by
// host_channel_started), one task per connected host on a strand of its own (its reader and
// writer share it), and the peer check as blocking work.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/korvel_browser/host_peer_windows.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "base/async/stop.hpp"

namespace app_lib::companion_core::korvel_browser::host_channel {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::korvel_browser::host_channel";

// Set by the bridge start-up before it starts the accept loop; cleared by the loop when it cannot
// open the pipe, so a later start-up tries again.
std::atomic<bool>& host_channel_started();

struct HostChannelOptions {
  std::shared_ptr<hub::BrowserHub> hub;
  // The pipe's path.
  std::function<std::expected<std::string, std::string>()> pipe_name;
  // The peer check of a connecting host's process id, off the runtime's threads.
  std::function<boost::asio::awaitable<std::expected<host_peer_windows::HostPeer, std::string>>(std::int32_t)>
      check_peer;
  // The pause after a failed accept.
  base::async::Clock* clock = &base::async::real_clock();

  // The process-wide hub, the user's pipe and the real peer check on the default runtime's
  // blocking pool.
  static HostChannelOptions defaults();
};

// The accept loop; ends when the pipe cannot be opened (host_channel_started cleared) or when
// `stop` is requested (the pipe is removed).
boost::asio::awaitable<void> accept_hosts(HostChannelOptions options, base::async::StopToken stop = {});

}  // namespace app_lib::companion_core::korvel_browser::host_channel
