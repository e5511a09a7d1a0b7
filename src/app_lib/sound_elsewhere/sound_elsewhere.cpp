#include "app_lib/sound_elsewhere/sound_elsewhere.hpp"

#include "app_lib/companion_core/desktop_media_smtc_windows.hpp"
#include "app_lib/desktop_consent/microphone_use.hpp"
#include "base/async/runtime.hpp"
#include "shell/app.hpp"

namespace app_lib::sound_elsewhere {

namespace {
constexpr std::string_view kCommand = "korvel_sound_elsewhere";
}

Readers Readers::system() {
  return {[](bool own_capture) { return desktop_consent::microphone_in_use_elsewhere(own_capture); },
          [] {
            return companion_core::desktop_media_smtc_windows::other_media_audible(
                companion_core::desktop_media_smtc_windows::MediaServices::system());
          }};
}

lib::SoundElsewhereStatus check(const Readers& readers, bool own_capture) {
  try {
    lib::SoundElsewhereStatus status;
    status.microphone = readers.microphone_in_use && readers.microphone_in_use(own_capture);
    status.playing = readers.media_playing && readers.media_playing();
    return status;
  } catch (...) {
    return {};
  }
}

boost::asio::awaitable<lib::SoundElsewhereStatus> sound_elsewhere(base::async::Runtime& runtime, Readers readers,
                                                                 bool own_capture) {
  try {
    co_return co_await runtime.run_blocking([readers = std::move(readers), own_capture] { return check(readers, own_capture); });
  } catch (const boost::system::system_error&) {
    co_return lib::SoundElsewhereStatus{};  // cancelled
  }
}

boost::asio::awaitable<std::expected<std::string, std::string>> korvel_sound_elsewhere(base::async::Runtime& runtime,
                                                                                      Readers readers,
                                                                                      const nlohmann::json& args) {
  auto own = shell::required_arg(shell::InvokeBody(args), kCommand, "ownCapture");
  if (!own) co_return std::unexpected(own.error());
  if (!own->is_boolean()) {
    co_return std::unexpected(fmt::format("invalid args `ownCapture` for command `{}`: invalid type: {}, expected a boolean",
                                          kCommand, own->type_name()));
  }
  co_return lib::serialize_sound_elsewhere(co_await sound_elsewhere(runtime, std::move(readers), own->get<bool>()));
}

}  // namespace app_lib::sound_elsewhere
