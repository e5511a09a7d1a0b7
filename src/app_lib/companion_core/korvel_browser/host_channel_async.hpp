#pragma once
// The asynchronous frame reader over a pipe connection (a Unix stream socket here).
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "app_lib/companion_core/korvel_browser/host_channel.hpp"

namespace app_lib::companion_core::korvel_browser::host_channel {

using PipeSocket = boost::asio::local::stream_protocol::socket;

// Reads one frame: the clean end (nullopt) when the stream ends within the 4-byte prefix; "the
// message is too large" without reading the body when the length exceeds `limit`; an error
// (UnexpectedEof) when it ends inside the body; the parser's message when the body is not one
// JSON value. After any error the stream is out of step and must not be read again.
// `frame_size`, when given, receives the size of a frame read (its length plus the 4 prefix bytes).
boost::asio::awaitable<FrameRead> read_frame(PipeSocket& stream, std::size_t limit,
                                             std::size_t* frame_size = nullptr);

}  // namespace app_lib::companion_core::korvel_browser::host_channel
