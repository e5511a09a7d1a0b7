#pragma once
// "korvel_sound_elsewhere": whether another application plays sound right now, and whether
// another one uses the microphone. Both checks run, microphone first, as one job on the blocking
// pool; a job that throws answers false for both. No state: every call checks afresh.
//
// The checks are the desktop services' readers: the microphone one reads the sound server's
// recording streams (desktop_consent::microphone_in_use_elsewhere), the playing one the media
// sessions and the sound of their applications' audio streams
// (desktop_media_smtc_windows::other_media_audible). Tests hand in their own.
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/lib/voice_replies.hpp"

namespace base::async {
class Runtime;
}

namespace app_lib::sound_elsewhere {

struct Readers {
  std::function<bool(bool own_capture)> microphone_in_use;
  std::function<bool()> media_playing;
  static Readers system();
};

// Blocking: both checks in order; an exception from either answers (false, false).
lib::SoundElsewhereStatus check(const Readers& readers, bool own_capture);

// The same on the runtime's blocking pool, without blocking a runtime thread.
boost::asio::awaitable<lib::SoundElsewhereStatus> sound_elsewhere(base::async::Runtime& runtime, Readers readers,
                                                                 bool own_capture);

// The command: `ownCapture` (bool, required) from the call's arguments; the reply text, or the
// command layer's argument error.
boost::asio::awaitable<std::expected<std::string, std::string>> korvel_sound_elsewhere(base::async::Runtime& runtime,
                                                                                      Readers readers,
                                                                                      const nlohmann::json& args);

}  // namespace app_lib::sound_elsewhere
