// Media sessions as MPRIS players on the session bus, spoken over libdbus: each player is a bus
// name "org.mpris.MediaPlayer2.<id>" whose object /org/mpris/MediaPlayer2 has the Player
// interface. Its properties map onto a session's: PlaybackStatus (Playing, Paused, Stopped),
// Shuffle, LoopStatus (None, Track, Playlist -> List), Metadata (xesam:title, xesam:artist,
// xesam:album, mpris:trackid), Position (microseconds, of this moment), CanControl, CanPlay,
// CanPause, CanGoNext, CanGoPrevious, CanSeek. A request the player says it cannot take (its Can
// property false) answers false without being sent; Shuffle and LoopStatus count as offered when
// the player publishes them. Every call waits at most 2 seconds; one left unanswered is cancelled.
#include <dbus/dbus.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "platform/media/mpris_properties.hpp"
#include "platform/lazy_library.hpp"

namespace platform::media {

namespace {

constexpr int kCallMs = 2000;
constexpr const char* kPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
constexpr const char* kProps = "org.freedesktop.DBus.Properties";

struct Message {
  DBusMessage* m = nullptr;
  explicit Message(DBusMessage* message = nullptr) : m(message) {}
  Message(Message&& o) noexcept : m(std::exchange(o.m, nullptr)) {}
  Message& operator=(Message&& o) noexcept {
    std::swap(m, o.m);
    return *this;
  }
  ~Message() {
    if (m != nullptr) dbus_message_unref(m);
  }
};

// The private connection of one listing and its sessions; one call at a time.
class Bus {
 public:
  explicit Bus(DBusConnection* c) : c_(c) {}
  ~Bus() {
    dbus_connection_close(c_);
    dbus_connection_unref(c_);
  }
  // The reply, or the rendered error ("message (error name)"; the timeout text on no reply).
  std::expected<Message, std::string> call(Message request) {
    std::lock_guard lock(mutex_);
    DBusPendingCall* pending = nullptr;
    if (request.m == nullptr || !dbus_connection_send_with_reply(c_, request.m, &pending, kCallMs) || pending == nullptr) {
      return std::unexpected(std::string("the request could not be sent"));
    }
    dbus_pending_call_block(pending);
    Message reply(dbus_pending_call_steal_reply(pending));
    if (reply.m == nullptr) {
      dbus_pending_call_cancel(pending);
      dbus_pending_call_unref(pending);
      return std::unexpected(std::string(kPlayerTimeout));
    }
    dbus_pending_call_unref(pending);
    if (dbus_message_get_type(reply.m) == DBUS_MESSAGE_TYPE_ERROR) {
      const char* name = dbus_message_get_error_name(reply.m);
      const std::string n = name != nullptr ? name : "";
      if (n == DBUS_ERROR_NO_REPLY || n == DBUS_ERROR_TIMEOUT || n == DBUS_ERROR_TIMED_OUT) {
        return std::unexpected(std::string(kPlayerTimeout));
      }
      const char* text = nullptr;
      dbus_message_get_args(reply.m, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
      if (text == nullptr || *text == '\0') return std::unexpected("(" + n + ")");
      return std::unexpected(std::string(text) + " (" + n + ")");
    }
    return reply;
  }

 private:
  std::mutex mutex_;
  DBusConnection* c_;
};

using Value = mpris::PropertyValue;

// One basic value, a string array, or nothing for other types.
Value read_value(DBusMessageIter* it) {
  const int type = dbus_message_iter_get_arg_type(it);
  if (type == DBUS_TYPE_VARIANT) {
    DBusMessageIter inner;
    dbus_message_iter_recurse(it, &inner);
    return read_value(&inner);
  }
  switch (type) {
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH: {
      const char* s = nullptr;
      dbus_message_iter_get_basic(it, &s);
      return std::string(s != nullptr ? s : "");
    }
    case DBUS_TYPE_BOOLEAN: {
      dbus_bool_t b = FALSE;
      dbus_message_iter_get_basic(it, &b);
      return b != FALSE;
    }
    case DBUS_TYPE_INT64: {
      dbus_int64_t v = 0;
      dbus_message_iter_get_basic(it, &v);
      return static_cast<std::int64_t>(v);
    }
    case DBUS_TYPE_UINT64: {
      dbus_uint64_t v = 0;
      dbus_message_iter_get_basic(it, &v);
      return static_cast<std::int64_t>(std::min<dbus_uint64_t>(v, INT64_MAX));
    }
    case DBUS_TYPE_INT32: {
      dbus_int32_t v = 0;
      dbus_message_iter_get_basic(it, &v);
      return static_cast<std::int64_t>(v);
    }
    case DBUS_TYPE_UINT32: {
      dbus_uint32_t v = 0;
      dbus_message_iter_get_basic(it, &v);
      return static_cast<std::int64_t>(v);
    }
    case DBUS_TYPE_DOUBLE: {
      double v = 0;
      dbus_message_iter_get_basic(it, &v);
      return v;
    }
    case DBUS_TYPE_ARRAY: {
      if (dbus_message_iter_get_element_type(it) != DBUS_TYPE_STRING) return std::monostate{};
      std::vector<std::string> out;
      DBusMessageIter a;
      dbus_message_iter_recurse(it, &a);
      while (dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_STRING) {
        const char* s = nullptr;
        dbus_message_iter_get_basic(&a, &s);
        out.emplace_back(s != nullptr ? s : "");
        dbus_message_iter_next(&a);
      }
      return out;
    }
    default:
      return std::monostate{};
  }
}

// An a{sv} at the iterator: each key with its value; a nested a{sv} (Metadata) is flattened
// into "Metadata/<key>".
void read_dict(DBusMessageIter* it, std::map<std::string, Value>& out, const std::string& prefix) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return;
  DBusMessageIter a;
  dbus_message_iter_recurse(it, &a);
  while (dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter e;
    dbus_message_iter_recurse(&a, &e);
    if (dbus_message_iter_get_arg_type(&e) == DBUS_TYPE_STRING) {
      const char* key = nullptr;
      dbus_message_iter_get_basic(&e, &key);
      dbus_message_iter_next(&e);
      const std::string k = prefix + (key != nullptr ? key : "");
      if (dbus_message_iter_get_arg_type(&e) == DBUS_TYPE_VARIANT) {
        DBusMessageIter v;
        dbus_message_iter_recurse(&e, &v);
        if (dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_ARRAY &&
            dbus_message_iter_get_element_type(&v) == DBUS_TYPE_DICT_ENTRY) {
          read_dict(&v, out, k + "/");
        } else {
          out[k] = read_value(&v);
        }
      }
    }
    dbus_message_iter_next(&a);
  }
}

template <class T>
std::optional<T> get(const std::map<std::string, Value>& props, const std::string& key) {
  auto it = props.find(key);
  if (it == props.end()) return std::nullopt;
  if (const T* v = std::get_if<T>(&it->second)) return *v;
  return std::nullopt;
}

}  // namespace

mpris::Properties mpris::read_properties(DBusMessage* reply) {
  Properties out;
  DBusMessageIter it;
  if (reply != nullptr && dbus_message_iter_init(reply, &it)) read_dict(&it, out, "");
  return out;
}

std::optional<std::int64_t> mpris::position_ticks(DBusMessage* reply) {
  DBusMessageIter it;
  if (reply == nullptr || !dbus_message_iter_init(reply, &it)) return std::nullopt;
  Value v = read_value(&it);
  auto* us = std::get_if<std::int64_t>(&v);
  if (us == nullptr) return std::nullopt;
  return *us > INT64_MAX / 10 ? INT64_MAX : *us < INT64_MIN / 10 ? INT64_MIN : *us * 10;
}

std::expected<PlaybackInfo, std::string> mpris::playback_info(const Properties& props) {
  auto status = get<std::string>(props, "PlaybackStatus");
  if (!status) return std::unexpected(std::string("the player gives no playback status"));
  PlaybackInfo info;
  info.status = *status == "Playing" ? PlaybackStatus::Playing
                : *status == "Paused" ? PlaybackStatus::Paused
                                      : PlaybackStatus::Stopped;
  info.shuffle = get<bool>(props, "Shuffle");
  if (auto loop = get<std::string>(props, "LoopStatus")) {
    info.repeat = *loop == "Track" ? RepeatMode::Track : *loop == "Playlist" ? RepeatMode::List : RepeatMode::None;
  }
  const bool control = get<bool>(props, "CanControl").value_or(false);
  info.can_seek = control && get<bool>(props, "CanSeek").value_or(false);
  info.can_shuffle = control && info.shuffle.has_value();
  info.can_repeat = control && info.repeat.has_value();
  return info;
}

TrackProperties mpris::track_properties(const Properties& props) {
  TrackProperties t;
  t.title = get<std::string>(props, "Metadata/xesam:title");
  if (auto artists = get<std::vector<std::string>>(props, "Metadata/xesam:artist")) {
    std::string joined;
    for (const auto& a : *artists) joined += (joined.empty() ? "" : ", ") + a;
    t.artist = joined;
  } else {
    t.artist = get<std::string>(props, "Metadata/xesam:artist");
  }
  t.album = get<std::string>(props, "Metadata/xesam:album");
  return t;
}

namespace {

class MprisSession final : public MediaSession {
 public:
  MprisSession(std::shared_ptr<Bus> bus, std::string name) : bus_(std::move(bus)), name_(std::move(name)) {}

  std::expected<std::string, std::string> app_id() override { return name_.substr(std::string_view(kPrefix).size()); }

  std::expected<PlaybackInfo, std::string> playback() override {
    auto props = all();
    if (!props) return std::unexpected(props.error());
    return mpris::playback_info(*props);
  }

  std::expected<TrackProperties, std::string> properties() override {
    auto props = all();
    if (!props) return std::unexpected(props.error());
    return mpris::track_properties(*props);
  }

  std::expected<Timeline, std::string> timeline() override {
    // Position is not in GetAll's answer of every player (it changes without notice): asked alone.
    Message request(dbus_message_new_method_call(name_.c_str(), kPath, kProps, "Get"));
    const char* iface = kPlayer;
    const char* prop = "Position";
    dbus_message_append_args(request.m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
    auto reply = bus_->call(std::move(request));
    Timeline t;
    if (reply) {
      t.position = mpris::position_ticks(reply->m);
    } else if (reply.error() == kPlayerTimeout) {
      return std::unexpected(reply.error());
    }
    return t;
  }

  std::expected<bool, std::string> transport(Transport request) override {
    static constexpr const char* kMethods[] = {"Play", "Pause", "PlayPause", "Next", "Previous"};
    static constexpr const char* kCan[] = {"CanPlay", "CanPause", "CanPause", "CanGoNext", "CanGoPrevious"};
    const int i = static_cast<int>(request);
    auto props = all();
    if (!props) return std::unexpected(props.error());
    if (!get<bool>(*props, "CanControl").value_or(false) || !get<bool>(*props, kCan[i]).value_or(false)) return false;
    auto reply = bus_->call(Message(dbus_message_new_method_call(name_.c_str(), kPath, kPlayer, kMethods[i])));
    if (!reply) return std::unexpected(reply.error());
    return true;
  }

  std::expected<bool, std::string> change_position(std::int64_t ticks) override {
    auto props = all();
    if (!props) return std::unexpected(props.error());
    auto track = get<std::string>(*props, "Metadata/mpris:trackid");
    if (!get<bool>(*props, "CanSeek").value_or(false) || !track) return false;
    Message request(dbus_message_new_method_call(name_.c_str(), kPath, kPlayer, "SetPosition"));
    const char* path = track->c_str();
    dbus_int64_t us = ticks / 10;
    if (!dbus_validate_path(path, nullptr)) return false;
    dbus_message_append_args(request.m, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INT64, &us, DBUS_TYPE_INVALID);
    auto reply = bus_->call(std::move(request));
    if (!reply) return std::unexpected(reply.error());
    return true;
  }

  std::expected<bool, std::string> change_shuffle(bool enabled) override {
    dbus_bool_t b = enabled ? TRUE : FALSE;
    return set_property("Shuffle", DBUS_TYPE_BOOLEAN_AS_STRING, DBUS_TYPE_BOOLEAN, &b);
  }

  std::expected<bool, std::string> change_repeat(RepeatMode mode) override {
    const char* loop = mode == RepeatMode::List ? "Playlist" : mode == RepeatMode::Track ? "Track" : "None";
    return set_property("LoopStatus", DBUS_TYPE_STRING_AS_STRING, DBUS_TYPE_STRING, &loop);
  }

 private:
  std::expected<std::map<std::string, Value>, std::string> all() {
    Message request(dbus_message_new_method_call(name_.c_str(), kPath, kProps, "GetAll"));
    const char* iface = kPlayer;
    dbus_message_append_args(request.m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_INVALID);
    auto reply = bus_->call(std::move(request));
    if (!reply) return std::unexpected(reply.error());
    return mpris::read_properties(reply->m);
  }

  std::expected<bool, std::string> set_property(const char* prop, const char* signature, int type, const void* value) {
    auto props = all();
    if (!props) return std::unexpected(props.error());
    if (!get<bool>(*props, "CanControl").value_or(false) || props->find(prop) == props->end()) return false;
    Message request(dbus_message_new_method_call(name_.c_str(), kPath, kProps, "Set"));
    DBusMessageIter it, variant;
    dbus_message_iter_init_append(request.m, &it);
    const char* iface = kPlayer;
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &prop);
    dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, signature, &variant);
    dbus_message_iter_append_basic(&variant, type, value);
    dbus_message_iter_close_container(&it, &variant);
    auto reply = bus_->call(std::move(request));
    if (!reply) return std::unexpected(reply.error());
    return true;
  }

  std::shared_ptr<Bus> bus_;
  std::string name_;
};

class MprisSessions final : public MediaSessions {
 public:
  std::expected<Listed, ListError> sessions() override {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') return std::unexpected(ListError{true, "no session bus"});
    if (auto loaded = platform::require_lazy_library("libdbus-1.so.3"); !loaded)
      return std::unexpected(ListError{true, loaded.error()});
    static std::once_flag once;
    std::call_once(once, [] { dbus_threads_init_default(); });
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* c = dbus_connection_open_private(address, &error);
    if (c != nullptr && !dbus_bus_register(c, &error)) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
      c = nullptr;
    }
    if (c == nullptr) {
      std::string why = dbus_error_is_set(&error) && error.message != nullptr ? error.message : "cannot connect";
      dbus_error_free(&error);
      return std::unexpected(ListError{true, "the session bus cannot be reached: " + why});
    }
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    auto bus = std::make_shared<Bus>(c);
    auto reply = bus->call(Message(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                                "org.freedesktop.DBus", "ListNames")));
    if (!reply) return std::unexpected(ListError{false, reply.error()});
    DBusMessageIter it;
    Listed out;
    if (!dbus_message_iter_init(reply->m, &it)) return out;
    Value names = read_value(&it);
    if (auto* list = std::get_if<std::vector<std::string>>(&names)) {
      for (const auto& name : *list) {
        if (name.starts_with(kPrefix) && name.size() > std::string_view(kPrefix).size()) {
          out.emplace_back(std::make_shared<MprisSession>(bus, name));
        }
      }
    }
    return out;
  }
};

class NoAudioSessions final : public AudioSessions {
 public:
  explicit NoAudioSessions(std::string reason) : reason_(std::move(reason)) {}
  std::expected<std::vector<AudioSessionEntry>, std::string> list() override {
    return std::unexpected("audio device enumerator is unavailable: " + reason_);
  }
  std::optional<std::expected<double, std::string>> master_volume(const AudioSessionEntry&) override { return std::nullopt; }
  std::expected<void, std::string> set_master_volume(const AudioSessionEntry&, float) override {
    return std::unexpected(reason_);
  }
  bool has_volume(const AudioSessionEntry&) override { return false; }
  std::optional<bool> active(const AudioSessionEntry&) override { return std::nullopt; }
  bool has_meter(const AudioSessionEntry&) override { return false; }
  std::optional<std::expected<double, std::string>> peak(const AudioSessionEntry&) override { return std::nullopt; }

 private:
  std::string reason_;
};

std::mutex system_mutex;
std::shared_ptr<MediaSessions> system_sessions;
std::shared_ptr<AudioSessions> system_audio;

}  // namespace

std::chrono::steady_clock::time_point MediaSessions::now() { return std::chrono::steady_clock::now(); }
void MediaSessions::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::shared_ptr<MediaSessions> mpris_sessions() { return std::make_shared<MprisSessions>(); }
std::shared_ptr<AudioSessions> no_audio_sessions(std::string reason) {
  return std::make_shared<NoAudioSessions>(std::move(reason));
}

std::shared_ptr<MediaSessions> system_media_sessions() {
  std::lock_guard lock(system_mutex);
  if (!system_sessions) system_sessions = mpris_sessions();
  return system_sessions;
}
std::shared_ptr<MediaSessions> set_system_media_sessions(std::shared_ptr<MediaSessions> sessions) {
  std::lock_guard lock(system_mutex);
  return std::exchange(system_sessions, std::move(sessions));
}
std::shared_ptr<AudioSessions> system_audio_sessions() {
  std::lock_guard lock(system_mutex);
  if (!system_audio) system_audio = pulse_audio_sessions();
  if (!system_audio) system_audio = no_audio_sessions("no sound server is running");
  return system_audio;
}
std::shared_ptr<AudioSessions> set_system_audio_sessions(std::shared_ptr<AudioSessions> sessions) {
  std::lock_guard lock(system_mutex);
  return std::exchange(system_audio, std::move(sessions));
}

}  // namespace platform::media
