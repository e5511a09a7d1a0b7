#pragma once
// The blocking native-messaging frame reader of the host's standard input.
#include <cstddef>

#include "app_lib/companion_core/korvel_browser/host_channel.hpp"

namespace app_lib::companion_core::korvel_browser::native_host {

// Reads one frame from a blocking file descriptor by the same rules as the asynchronous reader:
// a value; the end of the input (nullopt) when it ends within the 4-byte prefix; "the message is
// too large" (InvalidData) beyond `limit`, the body left unread; UnexpectedEof when it ends inside
// the body; the parser's message (InvalidData); any other read failure as the system words it.
host_channel::FrameRead read_message(int fd, std::size_t limit);

}  // namespace app_lib::companion_core::korvel_browser::native_host
