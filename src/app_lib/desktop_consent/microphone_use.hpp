#pragma once
// Whether another program is using a microphone right now, read from the sound server's
// recording streams: a stream counts when it records now (not paused) from a source that is not
// an output's monitor, and it belongs to another program. Never counted: this program's own
// process and its executable "korvel-desktop"; while the program captures itself (own capture),
// also the helpers that record on its behalf: the processes it started, the web view runtime and
// the system speech runtime.
//
// Threads: no state; it may run on any thread and blocks for one round trip to the sound server
// (about a second at most), so its callers run it on a blocking thread.
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/media/media_sessions.hpp"

namespace app_lib::desktop_consent {

struct MicrophoneUseContext {
  std::int64_t own_pid = 0;
  // Whether a process was started by this program (a parent chain that reaches own_pid).
  std::function<bool(std::int64_t pid)> started_by_program;
};

// The rule over a listing.
bool microphone_in_use_elsewhere(bool own_capture, const std::vector<platform::media::RecordingStream>& streams,
                                 const MicrophoneUseContext& context);

// The rule over the sound server's streams; a server that cannot be read counts as no use.
bool microphone_in_use_elsewhere(bool own_capture);

}  // namespace app_lib::desktop_consent
