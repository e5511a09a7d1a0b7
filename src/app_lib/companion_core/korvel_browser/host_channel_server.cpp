#include "app_lib/companion_core/korvel_browser/host_channel_server.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app_lib/companion_core/korvel_browser/host_channel.hpp"
#include "app_lib/companion_core/korvel_browser/host_channel_async.hpp"
#include "app_lib/companion_core/korvel_browser/host_channel_windows.hpp"
#include "app_lib/companion_core/korvel_browser/hub_hello.hpp"
#include "app_lib/companion_core/korvel_browser/settings.hpp"
#include "base/async/channel.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "platform/pipe.hpp"

namespace app_lib::companion_core::korvel_browser::host_channel {

namespace asio = boost::asio;
using Acceptor = asio::local::stream_protocol::acceptor;
using host_peer_windows::HostPeer;

std::atomic<bool>& host_channel_started() {
  static std::atomic<bool> flag{false};
  return flag;
}

namespace {

using FrameChannel = base::async::Channel<hub::Frame>;

class ChannelQueue final : public hub::OutgoingQueue {
 public:
  explicit ChannelQueue(std::shared_ptr<FrameChannel> channel) : channel_(std::move(channel)) {}
  bool is_closed() const override { return !channel_->is_open(); }
  bool push(hub::Frame frame) override { return base::async::try_send(*channel_, std::move(frame)); }

 private:
  std::shared_ptr<FrameChannel> channel_;
};

asio::awaitable<void> read_host(PipeSocket& socket, const hub::HostRegistration& registration, bool korvel_profile) {
  for (;;) {
    std::size_t size = 0;
    auto read = co_await read_frame(socket, kSixteenMiB, &size);
    if (!read) {
      base::log::warn(kLogTarget, "korvel browser: unreadable message from the host: {}", read.error().message);
      co_return;
    }
    if (!*read) co_return;  // the host went away between frames
    hub_hello::on_host_message(registration, korvel_profile, **read, size);
  }
}

asio::awaitable<void> write_host(PipeSocket& socket, FrameChannel& outgoing) {
  for (;;) {
    auto next = co_await base::async::receive(outgoing);
    if (!next) co_return;
    auto [error, written] =
        co_await asio::async_write(socket, asio::buffer(*next), asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
  }
}

asio::awaitable<void> serve_host(PipeSocket socket, HostChannelOptions options) {
  const int fd = socket.native_handle();
  if (auto same = platform::pipe::check_same_user(fd); !same) {
    base::log::warn(kLogTarget, "korvel browser: refused a host: {}", same.error());
    co_return;
  }
  auto pid = platform::pipe::client_process_id(fd);
  if (!pid) {
    base::log::warn(kLogTarget, "korvel browser: refused a host: no peer identity ({})", pid.error());
    co_return;
  }
  std::expected<HostPeer, std::string> peer = std::unexpected(std::string());
  try {
    auto checking = options.check_peer(*pid);
    peer = co_await std::move(checking);
  } catch (...) {
    co_return;  // the blocking work failed: no line
  }
  if (!peer) {
    base::log::warn(kLogTarget, "korvel browser: refused a host: {}", peer.error());
    co_return;
  }
  base::log::info(kLogTarget, "korvel browser: host connected from {} ({}, pid {}, korvel_profile={})", peer->browser,
                  peer->exe_path, peer->host_pid, peer->korvel_profile ? "true" : "false");

  auto executor = co_await asio::this_coro::executor;
  auto outgoing = base::async::make_unbounded_channel<hub::Frame>(executor);
  const bool korvel_profile = peer->korvel_profile;
  hub::HostRegistration registration =
      options.hub->register_host(std::move(*peer), std::make_shared<ChannelQueue>(outgoing));
  {
    auto reader = read_host(socket, registration, korvel_profile);
    auto writer = write_host(socket, *outgoing);
    try {
      co_await base::async::detail::race(std::move(reader), std::move(writer));
    } catch (...) {
    }
  }
  outgoing->close();
  registration.end();
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

HostChannelOptions HostChannelOptions::defaults() {
  HostChannelOptions options;
  options.hub = hub::BrowserHub::instance();
  options.pipe_name = [] { return host_channel_windows::pipe_name(); };
  options.check_peer = [](std::int32_t pid) -> asio::awaitable<std::expected<HostPeer, std::string>> {
    auto checking = base::async::default_runtime().run_blocking([pid] {
      host_peer_windows::PeerCheckOptions check;
      check.korvel_profile_dir = []() -> std::optional<std::filesystem::path> {
        auto dir = settings::app_data_dir();
        if (!dir) return std::nullopt;
        return *dir / "korvel-browser" / "profile";
      };
      return host_peer_windows::check_host_peer(pid, check);
    });
    co_return co_await std::move(checking);
  };
  return options;
}

asio::awaitable<void> accept_hosts(HostChannelOptions options, base::async::StopToken stop) {
  auto name = options.pipe_name();
  std::expected<platform::pipe::Listener, std::string> listener = std::unexpected(std::string());
  if (!name) {
    listener = std::unexpected(name.error());
  } else {
    listener = platform::pipe::Listener::listen(*name);
    if (!listener) listener = std::unexpected("create the host pipe: " + listener.error());
  }
  if (!listener) {
    base::log::warn(kLogTarget, "korvel browser: host channel: {}", listener.error());
    host_channel_started() = false;
    co_return;
  }

  auto executor = co_await asio::this_coro::executor;
  Acceptor acceptor(executor);
  boost::system::error_code ec;
  const int fd = ::dup(listener->fd());
  acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    if (fd >= 0) ::close(fd);
    base::log::warn(kLogTarget, "korvel browser: host channel: create the host pipe: {}", ec.message());
    host_channel_started() = false;
    co_return;
  }
  base::async::StopCallback on_stop(stop, [&acceptor, executor] {
    asio::post(executor, [&acceptor] {
      boost::system::error_code ignored;
      acceptor.cancel(ignored);
    });
  });

  while (!stop.stop_requested()) {
    PipeSocket socket(asio::make_strand(executor));
    auto [error] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (stop.stop_requested()) break;
    if (error) {
      base::log::warn(kLogTarget, "korvel browser: accept a host: {}", error.message());
      auto pause = options.clock->sleep_for(std::chrono::milliseconds(200));
      co_await std::move(pause);
      continue;
    }
    auto strand = socket.get_executor();
    asio::co_spawn(strand, serve_host(std::move(socket), options), asio::detached);
  }
}

}  // namespace app_lib::companion_core::korvel_browser::host_channel
