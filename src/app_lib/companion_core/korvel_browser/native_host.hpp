#pragma once
// The blocking native-messaging frame reader of the host's standard input.
#include <cstddef>

#include "app_lib/companion_core/korvel_browser/host_channel.hpp"

namespace app_lib::companion_core::korvel_browser::native_host {

// Reads one frame from a blocking file descriptor (the host's standard input): a value; the end of
// the input (nullopt) when it ends before a frame; "the message is too large" (InvalidData) beyond
// `limit`, the body left unread; UnexpectedEof when it ends inside the 4-byte prefix or inside the
// body; the parser's message (InvalidData); any other read failure as the system words it. Unlike
// the asynchronous pipe reader, a prefix cut short is an error here: the browser only ever closes
// the input between frames.
host_channel::FrameRead read_message(int fd, std::size_t limit);

}  // namespace app_lib::companion_core::korvel_browser::native_host
