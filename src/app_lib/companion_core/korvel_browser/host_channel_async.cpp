#include "app_lib/companion_core/korvel_browser/host_channel_async.hpp"

#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace app_lib::companion_core::korvel_browser::host_channel {

namespace asio = boost::asio;

asio::awaitable<FrameRead> read_frame(PipeSocket& stream, std::size_t limit, std::size_t* frame_size) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  std::array<std::uint8_t, 4> prefix{};
  auto [prefix_error, prefix_read] = co_await asio::async_read(stream, asio::buffer(prefix), token);
  if (prefix_error) {
    // Ending before the prefix is complete is the clean end, however many bytes came.
    if (prefix_error == asio::error::eof) co_return std::optional<nlohmann::json>{};
    co_return std::unexpected(IoError{IoErrorKind::Other, prefix_error.message()});
  }
  const std::uint32_t length = frame_length(prefix);
  if (auto ok = check_frame_length(length, limit); !ok) co_return std::unexpected(ok.error());
  std::vector<std::uint8_t> body(length);
  if (length > 0) {
    auto [body_error, body_read] = co_await asio::async_read(stream, asio::buffer(body), token);
    if (body_error) {
      if (body_error == asio::error::eof)
        co_return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"});
      co_return std::unexpected(IoError{IoErrorKind::Other, body_error.message()});
    }
  }
  auto value = parse_frame_body(body);
  if (!value) co_return std::unexpected(value.error());
  if (frame_size != nullptr) *frame_size = static_cast<std::size_t>(length) + 4;
  co_return std::optional<nlohmann::json>(std::move(*value));
}

}  // namespace app_lib::companion_core::korvel_browser::host_channel
