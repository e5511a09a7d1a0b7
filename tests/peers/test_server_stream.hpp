#pragma once
// One stream type for the test servers' plain and TLS connections. Their HTTP and WebSocket
// code is compiled once, over this, instead of once per transport: reads, writes and the
// WebSocket teardown reach the real stream through type-erased handlers (kept with their own
// executor), compiled once in test_server_stream.cpp.
//
// It either owns the stream (moved in) or refers to one the caller keeps alive.
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace peers {

class AnyStream {
 public:
  using Plain = boost::beast::tcp_stream;
  using Secure = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using error_code = boost::system::error_code;
  using executor_type = boost::asio::any_io_executor;
  template <class Signature>
  using Erased = boost::asio::executor_binder<boost::asio::any_completion_handler<Signature>, boost::asio::any_io_executor>;
  using IoHandler = Erased<void(error_code, std::size_t)>;
  using TeardownHandler = Erased<void(error_code)>;

  // Owns the stream.
  explicit AnyStream(Plain&& plain);
  explicit AnyStream(Secure&& secure);
  // Refers to a stream that outlives this.
  static AnyStream ref(Plain& plain);
  static AnyStream ref(Secure& secure);

  AnyStream(AnyStream&&) noexcept;
  AnyStream& operator=(AnyStream&&) noexcept;
  ~AnyStream();

  executor_type get_executor() { return lowest().get_executor(); }
  Plain& lowest();

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    std::vector<boost::asio::mutable_buffer> list(boost::asio::buffer_sequence_begin(buffers),
                                                  boost::asio::buffer_sequence_end(buffers));
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, std::vector<boost::asio::mutable_buffer> list) {
          read_some(std::move(list), erase<void(error_code, std::size_t)>(std::move(handler)));
        },
        token, std::move(list));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    std::vector<boost::asio::const_buffer> list(boost::asio::buffer_sequence_begin(buffers),
                                                boost::asio::buffer_sequence_end(buffers));
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, std::vector<boost::asio::const_buffer> list) {
          write_some(std::move(list), erase<void(error_code, std::size_t)>(std::move(handler)));
        },
        token, std::move(list));
  }

  // The WebSocket closing handshake's end of the connection (TLS shutdown, then TCP).
  friend void teardown(boost::beast::role_type role, AnyStream& s, error_code& ec) { s.teardown(role, ec); }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, AnyStream& s, Handler&& handler) {
    s.async_teardown(role, s.erase<void(error_code)>(std::forward<Handler>(handler)));
  }
  friend void beast_close_socket(AnyStream& s) { s.lowest().close(); }

 private:
  AnyStream() = default;

  // (Asio's own erased completion executor cannot be posted to here, so the handler's executor
  // is kept as an any_io_executor.)
  template <class Signature, class Handler>
  Erased<Signature> erase(Handler&& handler) {
    const boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, get_executor());
    return boost::asio::bind_executor(ex, boost::asio::any_completion_handler<Signature>(std::forward<Handler>(handler)));
  }

  void read_some(std::vector<boost::asio::mutable_buffer> list, IoHandler handler);
  void write_some(std::vector<boost::asio::const_buffer> list, IoHandler handler);
  void teardown(boost::beast::role_type role, error_code& ec);
  void async_teardown(boost::beast::role_type role, TeardownHandler handler);

  std::unique_ptr<Plain> owned_plain_;
  std::unique_ptr<Secure> owned_secure_;
  Plain* plain_ = nullptr;
  Secure* secure_ = nullptr;
};

}  // namespace peers
