// Replies of media players on the session bus: the input is one D-Bus message in its wire form,
// as a player could send it; one that libdbus takes is read as a Properties.GetAll reply (the
// player's properties with its track's Metadata) and as a Position reply, and the properties
// become the session's playback and track. Controls are offered only under CanControl.
#include <dbus/dbus.h>

#include <string>

#include "fuzz_support.hpp"
#include "platform/media/mpris_properties.hpp"

namespace mp = platform::media::mpris;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 20) return 0;
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_message_demarshal(reinterpret_cast<const char*>(data), static_cast<int>(size), &error);
  dbus_error_free(&error);
  if (reply == nullptr) return 0;
  const mp::Properties props = mp::read_properties(reply);
  if (auto position = mp::position_ticks(reply)) (void)*position;
  if (auto playback = mp::playback_info(props)) {
    const auto control = props.find("CanControl");
    const bool can_control = control != props.end() && std::get_if<bool>(&control->second) && std::get<bool>(control->second);
    fuzz::check(can_control || (!playback->can_seek && !playback->can_shuffle && !playback->can_repeat),
                "a control offered without CanControl");
  }
  (void)mp::track_properties(props);
  dbus_message_unref(reply);
  return 0;
}
