#include "peers/asset_server.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "app_lib/shared/model_assets/digest.hpp"

namespace peers {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ma = app_lib::shared::model_assets;
using tcp = asio::ip::tcp;

struct AssetServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::string> bodies;  // by target
  std::map<std::string, Mode> modes;          // by target
  Mode mode = Mode::Good;
  std::size_t drip_pieces = 4;
  std::function<void(std::size_t)> drip_hook;
  std::function<void()> stall_hook;
  std::vector<std::string> targets;
  std::size_t stalled = 0;
  bool release = false;
  bool stopping = false;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> workers;

  void accept_loop() {
    while (true) {
      auto socket = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*socket, ec);
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) continue;
      sockets.push_back(socket);
      workers.emplace_back([this, socket] { answer(*socket); });
    }
  }

  static bool send(tcp::socket& socket, std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  void answer(tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    const std::string target(request.target());
    std::string body;
    Mode m;
    bool found;
    {
      std::lock_guard lock(mutex);
      targets.push_back(target);
      changed.notify_all();
      auto it = bodies.find(target);
      found = it != bodies.end();
      if (found) body = it->second;
      auto own = modes.find(target);
      m = own != modes.end() ? own->second : mode;
    }
    auto head = [](std::string_view status, std::optional<std::size_t> length) {
      std::string out = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/octet-stream\r\n";
      if (length) out += "Content-Length: " + std::to_string(*length) + "\r\n";
      out += "Connection: close\r\n\r\n";
      return out;
    };
    if (!found || m == Mode::NotFound) {
      send(socket, head("404 Not Found", 0));
    } else {
      switch (m) {
        case Mode::Good:
          send(socket, head("200 OK", body.size()) + body);
          break;
        case Mode::WrongBytes: {
          std::string other = body;
          for (char& c : other) c = static_cast<char>(c ^ 0x5a);
          send(socket, head("200 OK", other.size()) + other);
          break;
        }
        case Mode::ShortBody:
          send(socket, head("200 OK", std::nullopt) + body.substr(0, body.empty() ? 0 : body.size() - 1));
          break;
        case Mode::ExtraByte:
          send(socket, head("200 OK", std::nullopt) + body + "!");
          break;
        case Mode::DeclaredLength:
          send(socket, head("200 OK", body.size() + 1) + body + "!");
          break;
        case Mode::SlowDrip: {
          std::size_t pieces;
          std::function<void(std::size_t)> hook;
          {
            std::lock_guard lock(mutex);
            pieces = std::max<std::size_t>(1, drip_pieces);
            hook = drip_hook;
          }
          if (!send(socket, head("200 OK", body.size()))) break;
          const std::size_t step = (body.size() + pieces - 1) / pieces;
          for (std::size_t i = 0, at = 0; at < body.size(); ++i, at += step) {
            // Each piece alone on the wire, so the client sees them one by one.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (hook) hook(i);
            if (!send(socket, std::string_view(body).substr(at, step))) break;
          }
          break;
        }
        case Mode::Stall: {
          std::function<void()> hook;
          {
            std::lock_guard lock(mutex);
            hook = stall_hook;
          }
          if (hook) hook();
          if (!send(socket, head("200 OK", body.size()) + body.substr(0, body.size() / 2))) break;
          std::unique_lock lock(mutex);
          ++stalled;
          changed.notify_all();
          changed.wait(lock, [&] { return release || stopping; });
          break;
        }
        case Mode::NotFound:
          break;
      }
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // Let the client read to the end before the socket goes.
    char sink[256];
    while (socket.read_some(asio::buffer(sink), ec) > 0 && !ec) {
    }
  }
};

AssetServer::AssetServer() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

AssetServer::~AssetServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  boost::system::error_code ec;
  // Wake the accept with a connection of our own, then close.
  {
    tcp::socket poke(impl_->io);
    poke.connect(impl_->acceptor.local_endpoint(), ec);
  }
  impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& socket : impl_->sockets) socket->shutdown(tcp::socket::shutdown_both, ec);
    workers.swap(impl_->workers);
  }
  for (auto& worker : workers) worker.join();
}

std::string AssetServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

ma::Asset AssetServer::pin(std::string path, std::string_view content) {
  const std::string digest = ma::sha256_hex(content);
  ma::Asset asset{std::move(path), ma::asset_url(base_url(), digest), digest, content.size()};
  std::lock_guard lock(impl_->mutex);
  impl_->bodies["/assets/" + digest + ".bin"] = std::string(content);
  return asset;
}

void AssetServer::set_mode(Mode mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->mode = mode;
}

void AssetServer::set_mode(const ma::Asset& asset, Mode mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->modes["/assets/" + asset.sha256 + ".bin"] = mode;
}

void AssetServer::set_drip(std::size_t pieces, std::function<void(std::size_t)> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->drip_pieces = pieces;
  impl_->drip_hook = std::move(hook);
}

void AssetServer::set_stall_hook(std::function<void()> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->stall_hook = std::move(hook);
}

std::vector<std::string> AssetServer::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

void AssetServer::wait_for_stall(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->stalled > 0; })) {
    throw WaitTimeout("no stalled answer");
  }
}

void AssetServer::release_stalls() {
  std::lock_guard lock(impl_->mutex);
  impl_->release = true;
  impl_->changed.notify_all();
}

}  // namespace peers
