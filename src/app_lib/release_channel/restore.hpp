#pragma once
// The restore of the web pages' local storage after a channel switch: the marker in
// `channel-storage/restore.json` names the channel that is to restore, and the snapshot
// `<channel>.json` of that channel is what its pages' storage becomes.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/release_channel/release_channel.hpp"

namespace app_lib::release_channel::restore {

inline constexpr std::string_view kMarkerFile = "restore.json";
inline constexpr std::string_view kStorageKey = "korvel.release-channel-restore";

struct Marker {
  Channel channel = Channel::Production;
  std::string id;
};

struct PendingRestore {
  std::string marker_id;
  std::string launch_id;
  std::map<std::string, std::string> data;
  bool operator==(const PendingRestore&) const = default;
};

// A marker id: 1 to 64 ASCII letters, digits or "-".
bool valid_marker_id(std::string_view id);
// The marker file's text: one object {"channel","id"}, whitespace around it only; nothing for any
// other text, a missing or repeated field, an unknown channel or a bad id.
std::optional<Marker> read_marker(std::string_view text);
// The compact marker text, "channel" first.
std::string marker_text(const Marker& marker);
// A snapshot file's text: one JSON object of string values; nothing otherwise.
std::optional<std::map<std::string, std::string>> read_snapshot(std::string_view text);
// The compact snapshot text, keys ascending.
std::string snapshot_text(const std::map<std::string, std::string>& data);

// This process's launch id: a random version-4 UUID drawn on first use.
const std::string& launch_id();

// The restore pending for the channel, computed once per process (then a copy of the cached one).
std::optional<PendingRestore> pending_restore(const shell::App& app, Channel current);

// The page-side restore script of a pending restore.
std::string restore_script(const PendingRestore& pending);

// The web UI reports the restore done: windows built later get no restore, and `restore.json`
// is removed.
void finish_restore(const shell::App& app);

// Forgets the cached pending restore so the next call computes it again (tests only).
void reset_cache_for_tests();

}  // namespace app_lib::release_channel::restore
