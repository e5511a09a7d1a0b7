#include "peers/test_server_stream.hpp"

#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace peers {

AnyStream::AnyStream(Plain&& plain) : owned_plain_(std::make_unique<Plain>(std::move(plain))) {
  plain_ = owned_plain_.get();
}

AnyStream::AnyStream(Secure&& secure) : owned_secure_(std::make_unique<Secure>(std::move(secure))) {
  secure_ = owned_secure_.get();
}

AnyStream AnyStream::ref(Plain& plain) {
  AnyStream s;
  s.plain_ = &plain;
  return s;
}

AnyStream AnyStream::ref(Secure& secure) {
  AnyStream s;
  s.secure_ = &secure;
  return s;
}

AnyStream::AnyStream(AnyStream&& other) noexcept
    : owned_plain_(std::move(other.owned_plain_)),
      owned_secure_(std::move(other.owned_secure_)),
      plain_(std::exchange(other.plain_, nullptr)),
      secure_(std::exchange(other.secure_, nullptr)) {}

AnyStream& AnyStream::operator=(AnyStream&& other) noexcept {
  owned_plain_ = std::move(other.owned_plain_);
  owned_secure_ = std::move(other.owned_secure_);
  plain_ = std::exchange(other.plain_, nullptr);
  secure_ = std::exchange(other.secure_, nullptr);
  return *this;
}
AnyStream::~AnyStream() = default;

AnyStream::Plain& AnyStream::lowest() { return plain_ ? *plain_ : boost::beast::get_lowest_layer(*secure_); }

void AnyStream::read_some(std::vector<boost::asio::mutable_buffer> list, IoHandler handler) {
  if (plain_)
    plain_->async_read_some(list, std::move(handler));
  else
    secure_->async_read_some(list, std::move(handler));
}

void AnyStream::write_some(std::vector<boost::asio::const_buffer> list, IoHandler handler) {
  if (plain_)
    plain_->async_write_some(list, std::move(handler));
  else
    secure_->async_write_some(list, std::move(handler));
}

void AnyStream::teardown(boost::beast::role_type role, error_code& ec) {
  using boost::beast::websocket::teardown;
  if (plain_)
    teardown(role, *plain_, ec);
  else
    teardown(role, *secure_, ec);
}

void AnyStream::async_teardown(boost::beast::role_type role, TeardownHandler handler) {
  using boost::beast::websocket::async_teardown;
  if (plain_)
    async_teardown(role, *plain_, std::move(handler));
  else
    async_teardown(role, *secure_, std::move(handler));
}

}  // namespace peers
