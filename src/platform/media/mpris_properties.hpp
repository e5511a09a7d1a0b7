#pragma once
// Readers of MPRIS players' replies, over libdbus: include only where libdbus's headers are on
// the include path (the MPRIS unit). Each reader takes a reply message.
#include <dbus/dbus.h>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/media/media_sessions.hpp"

namespace platform::media::mpris {

// One basic value, a string array, or nothing for other types.
using PropertyValue = std::variant<std::monostate, std::string, bool, std::int64_t, double, std::vector<std::string>>;
using Properties = std::map<std::string, PropertyValue>;

// The a{sv} of a Properties.GetAll reply: each key with its value; a nested a{sv} (Metadata)
// flattened into "Metadata/<key>". Empty for a reply of another shape.
Properties read_properties(DBusMessage* reply);
// The position of a Properties.Get("Position") reply (microseconds) in 100-nanosecond ticks,
// saturated; none for a reply of another shape.
std::optional<std::int64_t> position_ticks(DBusMessage* reply);

// The session's playback from the player's properties; fails without a PlaybackStatus.
std::expected<PlaybackInfo, std::string> playback_info(const Properties& props);
// The track's title, artists (a list joined with ", ") and album from the Metadata.
TrackProperties track_properties(const Properties& props);

}  // namespace platform::media::mpris
