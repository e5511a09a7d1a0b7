// The focused element through AT-SPI2, the desktop's accessibility service, spoken directly over
// D-Bus: the session bus names the accessibility bus (org.a11y.Bus.GetAddress); on a private
// connection to it, the registry's root lists the applications, each application's root its
// windows, and the active window's tree holds the focused element. The connection subscribes to
// no signals, so a call never has to dispatch events while it waits for its reply. Every call has
// a one-second limit; an application that does not answer counts as unreadable.
#include <dbus/dbus.h>

#include <atspi/atspi-constants.h>

#include <cstdlib>
#include <algorithm>
#include <functional>
#include <mutex>

#include "base/text/utf8.hpp"
#include "platform/lazy_library.hpp"
#include "platform/desktop/atspi_map.hpp"
#include "platform/desktop/atspi_replies.hpp"
#include "platform/desktop/x11.hpp"

namespace platform::desktop {

namespace {

constexpr int kCallMs = 1000;
constexpr int kMaxWalk = 4000;  // elements looked at in one search for the focused element
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kText = "org.a11y.atspi.Text";

// The connection to the accessibility bus; guarded by g_lock.
std::mutex g_lock;
DBusConnection* g_bus = nullptr;
std::string g_bus_for;  // the session bus address it was found through

struct Message {
  DBusMessage* m = nullptr;
  Message() = default;
  explicit Message(DBusMessage* message) : m(message) {}
  Message(Message&& other) noexcept : m(std::exchange(other.m, nullptr)) {}
  Message& operator=(Message&& other) noexcept {
    std::swap(m, other.m);
    return *this;
  }
  ~Message() {
    if (m != nullptr) dbus_message_unref(m);
  }
};

void close_connection(DBusConnection* c) {
  if (c == nullptr) return;
  dbus_connection_close(c);
  dbus_connection_unref(c);
}

std::expected<Message, std::string> call_on(DBusConnection* c, const std::string& dest, const std::string& path,
                                            const char* iface, const char* method,
                                            const std::function<void(DBusMessageIter&)>& args = {}) {
  Message request(dbus_message_new_method_call(dest.c_str(), path.c_str(), iface, method));
  if (request.m == nullptr) return std::unexpected(std::string("out of memory"));
  if (args) {
    DBusMessageIter it;
    dbus_message_iter_init_append(request.m, &it);
    args(it);
  }
  DBusError error;
  dbus_error_init(&error);
  Message reply(dbus_connection_send_with_reply_and_block(c, request.m, kCallMs, &error));
  if (reply.m == nullptr) {
    std::string text = dbus_error_is_set(&error) && error.message != nullptr ? error.message : "no reply";
    dbus_error_free(&error);
    return std::unexpected(text);
  }
  return reply;
}

DBusConnection* connect(const std::string& address, std::string& why) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &error);
  if (c != nullptr && !dbus_bus_register(c, &error)) {
    close_connection(c);
    c = nullptr;
  }
  if (c == nullptr) {
    why = dbus_error_is_set(&error) && error.message != nullptr ? error.message : "cannot connect";
    dbus_error_free(&error);
    return nullptr;
  }
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  return c;
}

// Under g_lock: the accessibility bus, opened (again) when needed; the reason when it cannot be.
std::expected<DBusConnection*, std::string> bus() {
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (session == nullptr || *session == '\0') {
    return std::unexpected(std::string("the accessibility bus is not available (no session bus)"));
  }
  if (auto loaded = platform::require_lazy_library("libdbus-1.so.3"); !loaded) return std::unexpected(loaded.error());
  if (g_bus != nullptr && g_bus_for == session && dbus_connection_get_is_connected(g_bus)) return g_bus;
  close_connection(g_bus);
  g_bus = nullptr;
  static std::once_flag threads;
  std::call_once(threads, [] { dbus_threads_init_default(); });
  std::string why;
  DBusConnection* s = connect(session, why);
  if (s == nullptr) return std::unexpected("the session bus cannot be reached: " + why);
  auto reply = call_on(s, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
  close_connection(s);
  if (!reply) return std::unexpected("the accessibility bus is not available: " + reply.error());
  const char* address = nullptr;
  if (!dbus_message_get_args(reply->m, nullptr, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) || address == nullptr) {
    return std::unexpected(std::string("the accessibility bus is not available: no address"));
  }
  g_bus = connect(address, why);
  if (g_bus == nullptr) return std::unexpected("the accessibility bus cannot be reached: " + why);
  g_bus_for = session;
  return g_bus;
}

using atspi_replies::Object;

std::expected<Message, std::string> call(const Object& o, const char* iface, const char* method,
                                         const std::function<void(DBusMessageIter&)>& args = {}) {
  auto c = bus();
  if (!c) return std::unexpected(c.error());
  return call_on(*c, o.bus, o.path, iface, method, args);
}

std::optional<std::vector<Object>> children(const Object& o) {
  auto reply = call(o, kAccessible, "GetChildren");
  if (!reply) return std::nullopt;
  return atspi_replies::objects_of(reply->m);
}

std::optional<std::uint64_t> states(const Object& o) {
  auto reply = call(o, kAccessible, "GetState");
  return atspi_replies::states_of(reply ? reply->m : nullptr);
}

bool has(std::optional<std::uint64_t> bits, AtspiStateType state) {
  return bits && ((*bits >> static_cast<int>(state)) & 1u) != 0;
}

std::optional<std::uint32_t> uint_reply(std::expected<Message, std::string> reply) {
  return atspi_replies::uint_of(reply ? reply->m : nullptr);
}

std::optional<std::string> string_reply(std::expected<Message, std::string> reply) {
  return atspi_replies::string_of(reply ? reply->m : nullptr);
}

// A string property of the Accessible interface.
std::optional<std::string> string_property(const Object& o, const char* name) {
  auto reply = call(o, "org.freedesktop.DBus.Properties", "Get", [&](DBusMessageIter& it) {
    const char* iface = kAccessible;
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &name);
  });
  return atspi_replies::string_property_of(reply ? reply->m : nullptr);
}

std::optional<std::vector<std::string>> interfaces(const Object& o) {
  auto reply = call(o, kAccessible, "GetInterfaces");
  if (!reply) return std::nullopt;
  return atspi_replies::strings_of(reply->m);
}

class AtspiElement final : public Element {
 public:
  explicit AtspiElement(Object o) : o_(std::move(o)) {}

  std::optional<int> control_type() override {
    std::lock_guard lock(g_lock);
    auto role = role_locked();
    if (!role) return std::nullopt;
    return atspi_control_type(*role, has(states(o_), ATSPI_STATE_MULTI_LINE));
  }
  std::optional<std::string> name() override {
    std::lock_guard lock(g_lock);
    return string_property(o_, "Name");
  }
  std::optional<bool> is_password() override {
    std::lock_guard lock(g_lock);
    auto role = role_locked();
    if (!role) return std::nullopt;
    return *role == ATSPI_ROLE_PASSWORD_TEXT;
  }
  std::optional<std::string> class_name() override {
    std::lock_guard lock(g_lock);
    auto reply = call(o_, kAccessible, "GetAttributes");
    return atspi_replies::class_attribute(reply ? reply->m : nullptr);
  }
  std::optional<std::string> automation_id() override {
    std::lock_guard lock(g_lock);
    auto id = string_property(o_, "AccessibleId");
    if (!id || id->empty()) return std::nullopt;
    return id;
  }
  bool has_value() override {
    std::lock_guard lock(g_lock);
    return single_line_text_locked();
  }
  std::optional<std::string> value() override {
    std::lock_guard lock(g_lock);
    if (!single_line_text_locked()) return std::nullopt;
    return text_locked(0, -1, std::string::npos);
  }
  std::optional<bool> value_read_only() override {
    std::lock_guard lock(g_lock);
    if (!single_line_text_locked()) return std::nullopt;
    auto bits = states(o_);
    if (!bits) return std::nullopt;
    return !has(bits, ATSPI_STATE_EDITABLE);
  }
  bool has_text() override {
    std::lock_guard lock(g_lock);
    return has_text_locked();
  }
  std::optional<std::vector<std::string>> selections(std::size_t max_chars) override {
    std::lock_guard lock(g_lock);
    if (!has_text_locked()) return std::nullopt;
    auto ranges = selection_ranges_locked();
    if (!ranges) return std::nullopt;
    std::vector<std::string> out;
    if (ranges->empty()) {
      out.emplace_back();  // the caret: an empty range
      return out;
    }
    for (auto [start, end] : *ranges) {
      auto piece = text_locked(start, end, max_chars);
      if (!piece) return std::nullopt;
      out.push_back(std::move(*piece));
    }
    return out;
  }
  std::expected<std::string, std::string> document_text(std::size_t max_chars) override {
    std::lock_guard lock(g_lock);
    auto text = text_locked(0, -1, max_chars);
    if (!text) return std::unexpected(std::string("the element's text cannot be read"));
    return *text;
  }

  // The bus name and object path, four bytes to a number.
  std::optional<std::vector<std::int32_t>> runtime_id() override {
    const std::string id = o_.bus + '\0' + o_.path;
    std::vector<std::int32_t> out;
    for (std::size_t i = 0; i < id.size(); i += 4) {
      std::uint32_t v = 0;
      for (std::size_t j = 0; j < 4 && i + j < id.size(); ++j) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(id[i + j])) << (8 * j);
      out.push_back(static_cast<std::int32_t>(v));
    }
    if (out.size() > 64) return std::nullopt;
    return out;
  }
  std::optional<std::uint32_t> process_id() override {
    std::lock_guard lock(g_lock);
    auto c = bus();
    if (!c) return std::nullopt;
    return uint_reply(call_on(*c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetConnectionUnixProcessID", [&](DBusMessageIter& it) {
                                const char* name = o_.bus.c_str();
                                dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &name);
                              }));
  }
  std::optional<bool> enabled() override {
    std::lock_guard lock(g_lock);
    auto bits = states(o_);
    if (!bits) return std::nullopt;
    return has(bits, ATSPI_STATE_ENABLED) || has(bits, ATSPI_STATE_SENSITIVE);
  }
  std::optional<bool> has_keyboard_focus() override {
    std::lock_guard lock(g_lock);
    auto bits = states(o_);
    if (!bits) return std::nullopt;
    return has(bits, ATSPI_STATE_FOCUSED);
  }
  std::optional<bool> text_read_only() override {
    std::lock_guard lock(g_lock);
    if (!has_text_locked()) return std::nullopt;
    auto bits = states(o_);
    if (!bits) return std::nullopt;
    return !has(bits, ATSPI_STATE_EDITABLE);
  }
  std::optional<std::vector<TextSpan>> selection_spans() override {
    std::lock_guard lock(g_lock);
    if (!has_text_locked()) return std::nullopt;
    auto ranges = selection_ranges_locked();
    if (!ranges) return std::nullopt;
    std::vector<TextSpan> out;
    for (auto [start, end] : *ranges) {
      if (start > end) std::swap(start, end);
      out.push_back(TextSpan{static_cast<std::size_t>(std::max(0, start)), static_cast<std::size_t>(std::max(0, end))});
    }
    if (out.empty()) {
      // The caret alone: CaretOffset of the Text interface.
      auto caret = call(o_, "org.freedesktop.DBus.Properties", "Get", [&](DBusMessageIter& it) {
        const char* iface = kText;
        const char* name = "CaretOffset";
        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &name);
      });
      if (!caret) return std::nullopt;
      DBusMessageIter it, variant;
      if (!dbus_message_iter_init(caret->m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) return std::nullopt;
      dbus_message_iter_recurse(&it, &variant);
      if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_INT32) return std::nullopt;
      dbus_int32_t at = 0;
      dbus_message_iter_get_basic(&variant, &at);
      const auto offset = static_cast<std::size_t>(std::max(0, at));
      out.push_back(TextSpan{offset, offset});
    }
    return out;
  }

 private:
  std::optional<std::uint32_t> role_locked() { return uint_reply(call(o_, kAccessible, "GetRole")); }
  // The Text interface's selected ranges (start, end), as the application gives them.
  std::optional<std::vector<std::pair<dbus_int32_t, dbus_int32_t>>> selection_ranges_locked() {
    auto reply = call(o_, kText, "GetNSelections");
    if (!reply) return std::nullopt;
    dbus_int32_t n = 0;
    if (!dbus_message_get_args(reply->m, nullptr, DBUS_TYPE_INT32, &n, DBUS_TYPE_INVALID)) return std::nullopt;
    std::vector<std::pair<dbus_int32_t, dbus_int32_t>> out;
    for (dbus_int32_t i = 0; i < n && i < 64; ++i) {
      auto range = call(o_, kText, "GetSelection", [&](DBusMessageIter& it) { dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &i); });
      if (!range) return std::nullopt;
      dbus_int32_t start = 0, end = 0;
      if (!dbus_message_get_args(range->m, nullptr, DBUS_TYPE_INT32, &start, DBUS_TYPE_INT32, &end, DBUS_TYPE_INVALID)) {
        return std::nullopt;
      }
      out.emplace_back(start, end);
    }
    return out;
  }
  bool has_text_locked() {
    if (!interfaces_) interfaces_ = interfaces(o_);
    return interfaces_ && std::ranges::find(*interfaces_, kText) != interfaces_->end();
  }
  // A single-valued text field: an entry, a password field, a spin button, or a one-line text.
  bool single_line_text_locked() {
    if (!has_text_locked()) return false;
    auto role = role_locked();
    if (!role) return false;
    switch (static_cast<AtspiRole>(*role)) {
      case ATSPI_ROLE_ENTRY: case ATSPI_ROLE_PASSWORD_TEXT: case ATSPI_ROLE_SPIN_BUTTON: return true;
      case ATSPI_ROLE_TEXT: return !has(states(o_), ATSPI_STATE_MULTI_LINE);
      default: return false;
    }
  }
  // The Text interface's CharacterCount property.
  std::optional<dbus_int32_t> character_count_locked() {
    auto count = call(o_, "org.freedesktop.DBus.Properties", "Get", [&](DBusMessageIter& it) {
      const char* iface = kText;
      const char* name = "CharacterCount";
      dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
      dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &name);
    });
    if (!count) return std::nullopt;
    DBusMessageIter it, variant;
    if (!dbus_message_iter_init(count->m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) return std::nullopt;
    dbus_message_iter_recurse(&it, &variant);
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_INT32) return std::nullopt;
    dbus_int32_t n = 0;
    dbus_message_iter_get_basic(&variant, &n);
    return n;
  }
  // The text from `start` to `end`; an end of -1 is the end of the text. Some toolkits (GTK 4)
  // answer an empty text for -1, so the end is then the character count where one is given.
  std::optional<std::string> text_locked(dbus_int32_t start, dbus_int32_t end, std::size_t max_chars) {
    if (end < 0) {
      if (auto n = character_count_locked()) end = *n;
    }
    auto text = string_reply(call(o_, kText, "GetText", [&](DBusMessageIter& it) {
      dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &start);
      dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &end);
    }));
    if (text && max_chars != std::string::npos) text = std::string(base::text::first_chars(*text, max_chars));
    return text;
  }

  Object o_;
  std::optional<std::vector<std::string>> interfaces_;
};

// Under g_lock: the focused element in the tree under `root` (depth first), or none.
std::optional<Object> focused_in(const Object& root) {
  std::vector<Object> stack{root};
  for (int visited = 0; !stack.empty() && visited < kMaxWalk; ++visited) {
    Object o = std::move(stack.back());
    stack.pop_back();
    auto bits = states(o);
    if (has(bits, ATSPI_STATE_FOCUSED)) return o;
    // The children of a list or table that manages its descendants are not walked one by one.
    if (has(bits, ATSPI_STATE_MANAGES_DESCENDANTS)) continue;
    if (auto kids = children(o)) {
      for (auto it = kids->rbegin(); it != kids->rend(); ++it) stack.push_back(std::move(*it));
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::unique_ptr<Element>, std::pair<Desktop::FocusError, std::string>> atspi_focused_element(
    std::optional<std::uint32_t> pid, std::optional<std::string> title) {
  std::lock_guard lock(g_lock);
  auto c = bus();
  if (!c) return std::unexpected(std::pair{Desktop::FocusError::Unavailable, c.error()});
  const Object registry{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
  auto apps = children(registry);
  if (!apps) {
    return std::unexpected(std::pair{Desktop::FocusError::Unavailable, std::string("the accessibility registry did not answer")});
  }
  for (const auto& app : *apps) {
    if (pid) {
      auto owner = uint_reply(call_on(*c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "GetConnectionUnixProcessID", [&](DBusMessageIter& it) {
                                        const char* name = app.bus.c_str();
                                        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &name);
                                      }));
      if (owner != pid) continue;
    }
    auto windows = children(app);
    if (!windows) continue;
    bool any_active = false;
    for (const auto& window : *windows) {
      if (!has(states(window), ATSPI_STATE_ACTIVE)) continue;
      any_active = true;
      if (auto found = focused_in(window)) return std::make_unique<AtspiElement>(std::move(*found));
    }
    // The foreground application marks no window active: its window of the foreground title.
    if (pid && title && !any_active) {
      for (const auto& window : *windows) {
        if (string_property(window, "Name") != *title) continue;
        if (auto found = focused_in(window)) return std::make_unique<AtspiElement>(std::move(*found));
      }
    }
  }
  return std::unexpected(std::pair{Desktop::FocusError::NoFocus, std::string("no element has keyboard focus")});
}

}  // namespace platform::desktop
