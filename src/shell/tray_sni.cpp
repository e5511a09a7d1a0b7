#include "shell/tray_sni.hpp"
#include "platform/lazy_library.hpp"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <dbus/dbus.h>
#include <unistd.h>

#include "base/log.hpp"

namespace shell {
namespace {

constexpr std::string_view kLog = "shell::tray_sni";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr int kWatcherCallMs = 2000;

std::atomic<int> g_instances{0};

// One entry of the exported menu: the dbusmenu id is its position in a depth-first walk (the
// root is 0), rebuilt at every model change.
struct Node {
  std::int32_t id = 0;
  const MenuItem* item = nullptr;  // none for the root
  std::vector<Node> children;
};

struct Error {
  DBusError e;
  Error() { dbus_error_init(&e); }
  ~Error() { dbus_error_free(&e); }
  bool set() const { return dbus_error_is_set(&e); }
  std::string text() const { return set() ? std::string(e.message ? e.message : e.name) : std::string("unknown"); }
};

// ---- writers of D-Bus values ----

void put_string(DBusMessageIter* it, const std::string& s) {
  const char* p = s.c_str();
  dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

template <int Type, class T>
void put_variant(DBusMessageIter* it, const char* signature, T value) {
  DBusMessageIter v;
  dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, signature, &v);
  dbus_message_iter_append_basic(&v, Type, &value);
  dbus_message_iter_close_container(it, &v);
}

void variant_string(DBusMessageIter* it, const std::string& s) {
  put_variant<DBUS_TYPE_STRING>(it, "s", s.c_str());
}
void variant_bool(DBusMessageIter* it, bool b) { put_variant<DBUS_TYPE_BOOLEAN>(it, "b", dbus_bool_t(b ? TRUE : FALSE)); }
void variant_int(DBusMessageIter* it, std::int32_t i) { put_variant<DBUS_TYPE_INT32>(it, "i", dbus_int32_t(i)); }
void variant_uint(DBusMessageIter* it, std::uint32_t u) { put_variant<DBUS_TYPE_UINT32>(it, "u", dbus_uint32_t(u)); }
void variant_path(DBusMessageIter* it, const char* path) { put_variant<DBUS_TYPE_OBJECT_PATH>(it, "o", path); }

// a(iiay): one pixmap per icon, ARGB32 in network byte order.
void put_pixmaps(DBusMessageIter* it, const std::optional<Icon>& icon) {
  DBusMessageIter array;
  dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "(iiay)", &array);
  if (icon && icon->width > 0 && icon->height > 0 && icon->rgba.size() == std::size_t(icon->width) * icon->height * 4) {
    DBusMessageIter st, bytes;
    dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &st);
    dbus_int32_t w = dbus_int32_t(icon->width), h = dbus_int32_t(icon->height);
    dbus_message_iter_append_basic(&st, DBUS_TYPE_INT32, &w);
    dbus_message_iter_append_basic(&st, DBUS_TYPE_INT32, &h);
    std::vector<unsigned char> argb(icon->rgba.size());
    for (std::size_t i = 0; i + 3 < icon->rgba.size(); i += 4) {
      argb[i] = icon->rgba[i + 3];
      argb[i + 1] = icon->rgba[i];
      argb[i + 2] = icon->rgba[i + 1];
      argb[i + 3] = icon->rgba[i + 2];
    }
    const unsigned char* data = argb.data();
    dbus_message_iter_open_container(&st, DBUS_TYPE_ARRAY, "y", &bytes);
    dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &data, int(argb.size()));
    dbus_message_iter_close_container(&st, &bytes);
    dbus_message_iter_close_container(&array, &st);
  }
  dbus_message_iter_close_container(it, &array);
}

void variant_pixmaps(DBusMessageIter* it, const std::optional<Icon>& icon) {
  DBusMessageIter v;
  dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "a(iiay)", &v);
  put_pixmaps(&v, icon);
  dbus_message_iter_close_container(it, &v);
}

// (sa(iiay)ss): icon name, pixmaps, title, description.
void variant_tooltip(DBusMessageIter* it, const std::string& title) {
  DBusMessageIter v, st;
  dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "(sa(iiay)ss)", &v);
  dbus_message_iter_open_container(&v, DBUS_TYPE_STRUCT, nullptr, &st);
  put_string(&st, "");
  put_pixmaps(&st, std::nullopt);
  put_string(&st, title);
  put_string(&st, "");
  dbus_message_iter_close_container(&v, &st);
  dbus_message_iter_close_container(it, &v);
}

void variant_string_list(DBusMessageIter* it) {
  DBusMessageIter v, a;
  dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "as", &v);
  dbus_message_iter_open_container(&v, DBUS_TYPE_ARRAY, "s", &a);
  dbus_message_iter_close_container(&v, &a);
  dbus_message_iter_close_container(it, &v);
}

// ---- readers of incoming arguments ----

template <class T>
bool read_basic(DBusMessageIter* it, int type, T& out) {
  if (dbus_message_iter_get_arg_type(it) != type) return false;
  dbus_message_iter_get_basic(it, &out);
  dbus_message_iter_next(it);
  return true;
}

bool read_string(DBusMessageIter* it, std::string& out) {
  const char* s = nullptr;
  if (!read_basic(it, DBUS_TYPE_STRING, s)) return false;
  out = s ? s : "";
  return true;
}

// The property names of a request; empty means all.
std::vector<std::string> read_string_array(DBusMessageIter* it) {
  std::vector<std::string> out;
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return out;
  DBusMessageIter a;
  dbus_message_iter_recurse(it, &a);
  std::string s;
  while (read_string(&a, s)) out.push_back(s);
  dbus_message_iter_next(it);
  return out;
}

std::vector<std::int32_t> read_int_array(DBusMessageIter* it) {
  std::vector<std::int32_t> out;
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return out;
  DBusMessageIter a;
  dbus_message_iter_recurse(it, &a);
  dbus_int32_t v = 0;
  while (read_basic(&a, DBUS_TYPE_INT32, v)) out.push_back(v);
  dbus_message_iter_next(it);
  return out;
}

constexpr const char* kItemIntrospection = R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewAttentionIcon"/><signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/><signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
 <interface name="org.freedesktop.DBus.Properties">
  <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
 </interface>
</node>
)xml";

constexpr const char* kMenuIntrospection = R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout"><arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
   <arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/></method>
  <method name="GetGroupProperties"><arg type="ai" direction="in"/><arg type="as" direction="in"/><arg type="a(ia{sv})" direction="out"/></method>
  <method name="GetProperty"><arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="Event"><arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/><arg type="u" direction="in"/></method>
  <method name="EventGroup"><arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/></method>
  <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
  <method name="AboutToShowGroup"><arg type="ai" direction="in"/><arg type="ai" direction="out"/><arg type="ai" direction="out"/></method>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
  <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
  <signal name="ItemActivationRequested"><arg type="i"/><arg type="u"/></signal>
 </interface>
</node>
)xml";

}  // namespace

std::string dbusmenu_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

struct SniTray::Impl {
  App app;
  Options options;
  DBusConnection* connection = nullptr;
  std::string name;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> dirty{false};
  std::atomic<bool> is_registered{false};
  std::uint64_t change_listener = 0;
  bool told_no_watcher = false;

  // Owned by the publisher's thread: the model as last exported.
  std::optional<TrayIcon> shown;
  Node root;
  std::map<std::int32_t, const Node*> by_id;
  std::uint32_t revision = 1;

  explicit Impl(App a, Options o) : app(std::move(a)), options(std::move(o)) {}

  ~Impl() {
    if (connection) {
      dbus_connection_close(connection);
      dbus_connection_unref(connection);
    }
  }

  // ---- the model ----

  void index_menu() {
    root = Node{};
    by_id.clear();
    std::int32_t next = 1;
    std::function<void(Node&, const std::vector<MenuItem>&)> walk = [&](Node& parent, const std::vector<MenuItem>& items) {
      for (const auto& item : items) {
        Node n;
        n.id = next++;
        n.item = &item;
        walk(n, item.items);
        parent.children.push_back(std::move(n));
      }
    };
    if (shown) walk(root, shown->menu);
    std::function<void(const Node&)> note = [&](const Node& n) {
      by_id[n.id] = &n;
      for (const auto& c : n.children) note(c);
    };
    note(root);
  }

  static bool menus_equal(const std::vector<MenuItem>& a, const std::vector<MenuItem>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const auto& x = a[i];
      const auto& y = b[i];
      if (x.id != y.id || x.text != y.text || x.kind != y.kind || x.enabled != y.enabled || x.checked != y.checked ||
          !menus_equal(x.items, y.items))
        return false;
    }
    return true;
  }

  static bool icons_equal(const std::optional<Icon>& a, const std::optional<Icon>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->width == b->width && a->height == b->height && a->rgba == b->rgba);
  }

  std::string title() const { return shown && shown->title ? *shown->title : std::string("Korvel"); }
  std::string tooltip() const { return shown && shown->tooltip ? *shown->tooltip : title(); }
  std::string status() const { return !shown || shown->visible ? "Active" : "Passive"; }

  void emit_signal(const char* path, const char* iface, const char* member,
                   const std::function<void(DBusMessageIter*)>& args = {}) {
    DBusMessage* m = dbus_message_new_signal(path, iface, member);
    if (!m) return;
    if (args) {
      DBusMessageIter it;
      dbus_message_iter_init_append(m, &it);
      args(&it);
    }
    dbus_connection_send(connection, m, nullptr);
    dbus_message_unref(m);
  }

  // Takes the current model and tells the desktop what changed.
  void refresh(bool announce) {
    auto now = app.tray(options.tray_id);
    const auto before = std::move(shown);
    shown = std::move(now);
    index_menu();
    if (!announce) return;
    const bool menu_changed = !before || !shown || !menus_equal(before->menu, shown->menu);
    if (menu_changed) {
      ++revision;
      emit_signal(kMenuPath, kMenuInterface, "LayoutUpdated", [&](DBusMessageIter* it) {
        dbus_uint32_t r = revision;
        dbus_int32_t parent = 0;
        dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &r);
        dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &parent);
      });
    }
    const bool had = before.has_value(), has = shown.has_value();
    if (had != has || (has && !icons_equal(before->icon, shown->icon)))
      emit_signal(kItemPath, kItemInterface, "NewIcon");
    if (had != has || (has && before->tooltip != shown->tooltip)) emit_signal(kItemPath, kItemInterface, "NewToolTip");
    if (had != has || (has && before->title != shown->title)) emit_signal(kItemPath, kItemInterface, "NewTitle");
    if (had != has || (has && before->visible != shown->visible))
      emit_signal(kItemPath, kItemInterface, "NewStatus", [&](DBusMessageIter* it) { put_string(it, status()); });
  }

  // ---- the watcher ----

  void register_with_watcher() {
    DBusMessage* call =
        dbus_message_new_method_call(kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem");
    if (!call) return;
    DBusMessageIter it;
    dbus_message_iter_init_append(call, &it);
    put_string(&it, name);
    Error err;
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, kWatcherCallMs, &err.e);
    dbus_message_unref(call);
    if (reply) {
      dbus_message_unref(reply);
      is_registered = true;
      base::log::info(kLog, "tray: the icon is shown by the desktop's StatusNotifierWatcher as {}", name);
      return;
    }
    is_registered = false;
    if (!told_no_watcher) {
      told_no_watcher = true;
      base::log::info(kLog, "tray: no StatusNotifierWatcher answers on the session bus ({}); the icon is shown "
                            "once one starts", err.text());
    }
  }

  static DBusHandlerResult on_filter(DBusConnection*, DBusMessage* m, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (dbus_message_is_signal(m, "org.freedesktop.DBus", "NameOwnerChanged")) {
      const char *n = nullptr, *old_owner = nullptr, *new_owner = nullptr;
      if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &n, DBUS_TYPE_STRING, &old_owner, DBUS_TYPE_STRING,
                                &new_owner, DBUS_TYPE_INVALID) &&
          n && std::strcmp(n, kWatcherName) == 0) {
        if (new_owner && *new_owner)
          self->register_with_watcher();
        else
          self->is_registered = false;
      }
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  // ---- replies ----

  void send(DBusMessage* reply) {
    if (!reply) return;
    dbus_connection_send(connection, reply, nullptr);
    dbus_message_unref(reply);
  }

  void reply_error(DBusMessage* m, const char* error, const std::string& text) {
    send(dbus_message_new_error(m, error, text.c_str()));
  }

  void reply_introspection(DBusMessage* m, const char* xml) {
    DBusMessage* r = dbus_message_new_method_return(m);
    DBusMessageIter it;
    dbus_message_iter_init_append(r, &it);
    put_string(&it, xml);
    send(r);
  }

  // Appends one item property as a variant; false for a name the item does not have.
  bool item_property(DBusMessageIter* it, std::string_view p) {
    if (p == "Category") variant_string(it, "ApplicationStatus");
    else if (p == "Id") variant_string(it, options.item_id);
    else if (p == "Title") variant_string(it, title());
    else if (p == "Status") variant_string(it, status());
    else if (p == "WindowId") variant_int(it, 0);
    else if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName")
      variant_string(it, "");
    else if (p == "IconPixmap") variant_pixmaps(it, shown ? shown->icon : std::nullopt);
    else if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") variant_pixmaps(it, std::nullopt);
    else if (p == "ToolTip") variant_tooltip(it, tooltip());
    else if (p == "ItemIsMenu") variant_bool(it, shown && shown->show_menu_on_left_click);
    else if (p == "Menu") variant_path(it, kMenuPath);
    else return false;
    return true;
  }

  static constexpr const char* kItemProperties[] = {
      "Category",        "Id", "Title", "Status", "WindowId", "IconName", "IconPixmap", "OverlayIconName",
      "OverlayIconPixmap", "AttentionIconName", "AttentionIconPixmap", "AttentionMovieName", "ToolTip",
      "ItemIsMenu",      "Menu"};

  bool menu_property(DBusMessageIter* it, std::string_view p) {
    if (p == "Version") variant_uint(it, 3);
    else if (p == "TextDirection") variant_string(it, "ltr");
    else if (p == "Status") variant_string(it, "normal");
    else if (p == "IconThemePath") variant_string_list(it);
    else return false;
    return true;
  }
  static constexpr const char* kMenuProperties[] = {"Version", "TextDirection", "Status", "IconThemePath"};

  void handle_properties(DBusMessage* m, bool item) {
    DBusMessageIter in;
    std::string iface, prop;
    dbus_message_iter_init(m, &in);
    const char* want = item ? kItemInterface : kMenuInterface;
    if (!read_string(&in, iface)) return reply_error(m, DBUS_ERROR_INVALID_ARGS, "an interface name is expected");
    if (dbus_message_is_method_call(m, kProperties, "Get")) {
      if (!read_string(&in, prop)) return reply_error(m, DBUS_ERROR_INVALID_ARGS, "a property name is expected");
      DBusMessage* r = dbus_message_new_method_return(m);
      DBusMessageIter out;
      dbus_message_iter_init_append(r, &out);
      const bool known = iface == want && (item ? item_property(&out, prop) : menu_property(&out, prop));
      if (!known) {
        dbus_message_unref(r);
        return reply_error(m, "org.freedesktop.DBus.Error.UnknownProperty", "no property " + prop);
      }
      return send(r);
    }
    if (dbus_message_is_method_call(m, kProperties, "GetAll")) {
      DBusMessage* r = dbus_message_new_method_return(m);
      DBusMessageIter out, dict;
      dbus_message_iter_init_append(r, &out);
      dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "{sv}", &dict);
      if (iface == want) {
        auto add = [&](const char* p) {
          DBusMessageIter entry;
          dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
          put_string(&entry, p);
          item ? item_property(&entry, p) : menu_property(&entry, p);
          dbus_message_iter_close_container(&dict, &entry);
        };
        if (item)
          for (const char* p : kItemProperties) add(p);
        else
          for (const char* p : kMenuProperties) add(p);
      }
      dbus_message_iter_close_container(&out, &dict);
      return send(r);
    }
    reply_error(m, DBUS_ERROR_UNKNOWN_METHOD, "properties are read-only");
  }

  void pointer(DBusMessage* m, TrayEvent::Button button) {
    dbus_int32_t x = 0, y = 0;
    (void)dbus_message_get_args(m, nullptr, DBUS_TYPE_INT32, &x, DBUS_TYPE_INT32, &y, DBUS_TYPE_INVALID);
    send(dbus_message_new_method_return(m));
    TrayEvent e;
    e.id = options.tray_id;
    e.kind = TrayEvent::Kind::Click;
    e.button = button;
    e.pressed = true;
    e.position = Position{double(x), double(y)};
    e.rect = Rect{double(x), double(y), 1, 1};
    post([app = app, e]() mutable {
      // The host's click point is the icon's last known place on the screen.
      if (e.position.x != 0 || e.position.y != 0) (void)app.update_tray(e.id, [&](TrayIcon& t) { t.rect = e.rect; });
      app.click_tray(e);
    });
  }

  void post(std::function<void()> job) {
    if (options.post) return options.post(std::move(job));
    App a = app;
    if (!a.run_on_main(job)) job();
  }

  // ---- the menu ----

  static bool wanted(const std::vector<std::string>& names, std::string_view p) {
    return names.empty() || std::find(names.begin(), names.end(), p) != names.end();
  }

  void put_entry(DBusMessageIter* dict, const char* key, const std::function<void(DBusMessageIter*)>& value) {
    DBusMessageIter entry;
    dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    const char* k = key;
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &k);
    value(&entry);
    dbus_message_iter_close_container(dict, &entry);
  }

  void put_node_properties(DBusMessageIter* it, const Node& n, const std::vector<std::string>& names) {
    DBusMessageIter dict;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    if (!n.item) {
      if (wanted(names, "children-display")) put_entry(&dict, "children-display", [](auto* v) { variant_string(v, "submenu"); });
    } else {
      const MenuItem& item = *n.item;
      if (item.kind == MenuItem::Kind::Separator) {
        if (wanted(names, "type")) put_entry(&dict, "type", [](auto* v) { variant_string(v, "separator"); });
      } else {
        if (wanted(names, "label"))
          put_entry(&dict, "label", [&](auto* v) { variant_string(v, dbusmenu_label(item.text)); });
        if (wanted(names, "enabled")) put_entry(&dict, "enabled", [&](auto* v) { variant_bool(v, item.enabled); });
      }
      if (wanted(names, "visible")) put_entry(&dict, "visible", [](auto* v) { variant_bool(v, true); });
      if (item.kind == MenuItem::Kind::Check) {
        if (wanted(names, "toggle-type")) put_entry(&dict, "toggle-type", [](auto* v) { variant_string(v, "checkmark"); });
        if (wanted(names, "toggle-state"))
          put_entry(&dict, "toggle-state", [&](auto* v) { variant_int(v, item.checked ? 1 : 0); });
      }
      if (item.kind == MenuItem::Kind::Submenu && wanted(names, "children-display"))
        put_entry(&dict, "children-display", [](auto* v) { variant_string(v, "submenu"); });
    }
    dbus_message_iter_close_container(it, &dict);
  }

  // (ia{sv}av), children to `depth` levels (-1: all).
  void put_layout(DBusMessageIter* it, const Node& n, std::int32_t depth, const std::vector<std::string>& names) {
    DBusMessageIter st, children;
    dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st);
    dbus_int32_t id = n.id;
    dbus_message_iter_append_basic(&st, DBUS_TYPE_INT32, &id);
    put_node_properties(&st, n, names);
    dbus_message_iter_open_container(&st, DBUS_TYPE_ARRAY, "v", &children);
    if (depth != 0)
      for (const auto& c : n.children) {
        DBusMessageIter v;
        dbus_message_iter_open_container(&children, DBUS_TYPE_VARIANT, "(ia{sv}av)", &v);
        put_layout(&v, c, depth < 0 ? -1 : depth - 1, names);
        dbus_message_iter_close_container(&children, &v);
      }
    dbus_message_iter_close_container(&st, &children);
    dbus_message_iter_close_container(it, &st);
  }

  // A click on a menu entry: the shell's menu listeners get the item's id, as for a click on the
  // model. Submenus, separators and unknown ids do nothing.
  bool click(std::int32_t id) {
    auto found = by_id.find(id);
    if (found == by_id.end() || !found->second->item) return false;
    const MenuItem& item = *found->second->item;
    if (item.kind == MenuItem::Kind::Separator || item.kind == MenuItem::Kind::Submenu || !item.enabled) return true;
    post([app = app, item_id = item.id]() mutable { app.activate_menu_item(item_id); });
    return true;
  }

  void handle_menu(DBusMessage* m) {
    DBusMessageIter in;
    dbus_message_iter_init(m, &in);
    if (dbus_message_is_method_call(m, kMenuInterface, "GetLayout")) {
      dbus_int32_t parent = 0, depth = -1;
      if (!read_basic(&in, DBUS_TYPE_INT32, parent) || !read_basic(&in, DBUS_TYPE_INT32, depth))
        return reply_error(m, DBUS_ERROR_INVALID_ARGS, "GetLayout takes (i i as)");
      const auto names = read_string_array(&in);
      auto found = by_id.find(parent);
      if (found == by_id.end()) return reply_error(m, DBUS_ERROR_INVALID_ARGS, "no menu entry " + std::to_string(parent));
      DBusMessage* r = dbus_message_new_method_return(m);
      DBusMessageIter out;
      dbus_message_iter_init_append(r, &out);
      dbus_uint32_t rev = revision;
      dbus_message_iter_append_basic(&out, DBUS_TYPE_UINT32, &rev);
      put_layout(&out, *found->second, depth, names);
      return send(r);
    }
    if (dbus_message_is_method_call(m, kMenuInterface, "GetGroupProperties")) {
      const auto ids = read_int_array(&in);
      const auto names = read_string_array(&in);
      DBusMessage* r = dbus_message_new_method_return(m);
      DBusMessageIter out, array;
      dbus_message_iter_init_append(r, &out);
      dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "(ia{sv})", &array);
      for (auto id : ids) {
        auto found = by_id.find(id);
        if (found == by_id.end()) continue;
        DBusMessageIter st;
        dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &st);
        dbus_int32_t i = id;
        dbus_message_iter_append_basic(&st, DBUS_TYPE_INT32, &i);
        put_node_properties(&st, *found->second, names);
        dbus_message_iter_close_container(&array, &st);
      }
      dbus_message_iter_close_container(&out, &array);
      return send(r);
    }
    if (dbus_message_is_method_call(m, kMenuInterface, "GetProperty")) {
      dbus_int32_t id = 0;
      std::string name;
      if (!read_basic(&in, DBUS_TYPE_INT32, id) || !read_string(&in, name))
        return reply_error(m, DBUS_ERROR_INVALID_ARGS, "GetProperty takes (i s)");
      auto found = by_id.find(id);
      if (found == by_id.end()) return reply_error(m, DBUS_ERROR_INVALID_ARGS, "no menu entry " + std::to_string(id));
      // Whether the entry has the property: its property map holds it.
      DBusMessage* probe = dbus_message_new_method_return(m);
      DBusMessageIter pi;
      dbus_message_iter_init_append(probe, &pi);
      put_node_properties(&pi, *found->second, {name});
      DBusMessageIter read, dict;
      dbus_message_iter_init(probe, &read);
      dbus_message_iter_recurse(&read, &dict);
      if (dbus_message_iter_get_arg_type(&dict) != DBUS_TYPE_DICT_ENTRY) {
        dbus_message_unref(probe);
        return reply_error(m, DBUS_ERROR_INVALID_ARGS, "no property " + name);
      }
      dbus_message_unref(probe);
      DBusMessage* r = dbus_message_new_method_return(m);
      DBusMessageIter out;
      dbus_message_iter_init_append(r, &out);
      const MenuItem* item = found->second->item;
      if (name == "label" && item) variant_string(&out, dbusmenu_label(item->text));
      else if (name == "enabled" && item) variant_bool(&out, item->enabled);
      else if (name == "visible") variant_bool(&out, true);
      else if (name == "toggle-type") variant_string(&out, "checkmark");
      else if (name == "toggle-state" && item) variant_int(&out, item->checked ? 1 : 0);
      else if (name == "type") variant_string(&out, "separator");
      else variant_string(&out, "submenu");
      return send(r);
    }
    if (dbus_message_is_method_call(m, kMenuInterface, "Event")) {
      dbus_int32_t id = 0;
      std::string event;
      if (!read_basic(&in, DBUS_TYPE_INT32, id) || !read_string(&in, event))
        return reply_error(m, DBUS_ERROR_INVALID_ARGS, "Event takes (i s v u)");
      if (event == "clicked" && !click(id))
        return reply_error(m, DBUS_ERROR_INVALID_ARGS, "no menu entry " + std::to_string(id));
      return send(dbus_message_new_method_return(m));
    }
    if (dbus_message_is_method_call(m, kMenuInterface, "EventGroup")) {
      std::vector<std::int32_t> unknown;
      if (dbus_message_iter_get_arg_type(&in) == DBUS_TYPE_ARRAY) {
        DBusMessageIter a;
        dbus_message_iter_recurse(&in, &a);
        while (dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_STRUCT) {
          DBusMessageIter st;
          dbus_message_iter_recurse(&a, &st);
          dbus_int32_t id = 0;
          std::string event;
          if (read_basic(&st, DBUS_TYPE_INT32, id) && read_string(&st, event) && event == "clicked" && !click(id))
            unknown.push_back(id);
          dbus_message_iter_next(&a);
        }
      }
      DBusMessage* r = dbus_message_new_method_return(m);
      DBusMessageIter out, array;
      dbus_message_iter_init_append(r, &out);
      dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "i", &array);
      for (dbus_int32_t id : unknown) dbus_message_iter_append_basic(&array, DBUS_TYPE_INT32, &id);
      dbus_message_iter_close_container(&out, &array);
      return send(r);
    }
    if (dbus_message_is_method_call(m, kMenuInterface, "AboutToShow")) {
      DBusMessage* r = dbus_message_new_method_return(m);
      dbus_bool_t no = FALSE;
      dbus_message_append_args(r, DBUS_TYPE_BOOLEAN, &no, DBUS_TYPE_INVALID);
      return send(r);
    }
    if (dbus_message_is_method_call(m, kMenuInterface, "AboutToShowGroup")) {
      DBusMessage* r = dbus_message_new_method_return(m);
      DBusMessageIter out, a, b;
      dbus_message_iter_init_append(r, &out);
      dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "i", &a);
      dbus_message_iter_close_container(&out, &a);
      dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "i", &b);
      dbus_message_iter_close_container(&out, &b);
      return send(r);
    }
    reply_error(m, DBUS_ERROR_UNKNOWN_METHOD, "unknown method");
  }

  static DBusHandlerResult on_item(DBusConnection*, DBusMessage* m, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (dbus_message_is_method_call(m, "org.freedesktop.DBus.Introspectable", "Introspect"))
      self->reply_introspection(m, kItemIntrospection);
    else if (dbus_message_has_interface(m, kProperties))
      self->handle_properties(m, true);
    else if (dbus_message_is_method_call(m, kItemInterface, "Activate"))
      self->pointer(m, TrayEvent::Button::Left);
    else if (dbus_message_is_method_call(m, kItemInterface, "ContextMenu"))
      self->pointer(m, TrayEvent::Button::Right);
    else if (dbus_message_is_method_call(m, kItemInterface, "SecondaryActivate"))
      self->pointer(m, TrayEvent::Button::Middle);
    else if (dbus_message_is_method_call(m, kItemInterface, "Scroll"))
      self->send(dbus_message_new_method_return(m));
    else
      self->reply_error(m, DBUS_ERROR_UNKNOWN_METHOD, "unknown method");
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  static DBusHandlerResult on_menu(DBusConnection*, DBusMessage* m, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (dbus_message_is_method_call(m, "org.freedesktop.DBus.Introspectable", "Introspect"))
      self->reply_introspection(m, kMenuIntrospection);
    else if (dbus_message_has_interface(m, kProperties))
      self->handle_properties(m, false);
    else
      self->handle_menu(m);
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  void run() {
    register_with_watcher();
    while (!stop.load()) {
      if (!dbus_connection_read_write_dispatch(connection, 50)) {
        base::log::warn(kLog, "tray: the session bus closed; the tray icon is gone from the desktop");
        return;
      }
      if (dirty.exchange(false)) refresh(true);
    }
  }
};

SniTray::SniTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SniTray::~SniTray() {
  if (!impl_) return;
  impl_->app.unlisten(impl_->change_listener);
  impl_->stop = true;
  if (impl_->thread.joinable()) impl_->thread.join();
}

const std::string& SniTray::bus_name() const { return impl_->name; }
bool SniTray::registered() const { return impl_->is_registered.load(); }

std::expected<std::unique_ptr<SniTray>, std::string> SniTray::start(App app, Options options) {
  if (auto loaded = platform::require_lazy_library("libdbus-1.so.3"); !loaded) return std::unexpected(loaded.error());
  dbus_threads_init_default();
  auto impl = std::make_unique<Impl>(std::move(app), std::move(options));
  Error err;
  if (impl->options.bus_address) {
    impl->connection = dbus_connection_open_private(impl->options.bus_address->c_str(), &err.e);
    if (impl->connection && !dbus_bus_register(impl->connection, &err.e)) {
      dbus_connection_close(impl->connection);
      dbus_connection_unref(impl->connection);
      impl->connection = nullptr;
    }
  } else {
    impl->connection = dbus_bus_get_private(DBUS_BUS_SESSION, &err.e);
  }
  if (!impl->connection) return std::unexpected("no session bus: " + err.text());
  dbus_connection_set_exit_on_disconnect(impl->connection, FALSE);

  impl->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++g_instances);
  const int owned = dbus_bus_request_name(impl->connection, impl->name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err.e);
  if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
    return std::unexpected("the tray's bus name was refused: " + (err.set() ? err.text() : std::string("taken")));

  static const DBusObjectPathVTable item_table{nullptr, &Impl::on_item, nullptr, nullptr, nullptr, nullptr};
  static const DBusObjectPathVTable menu_table{nullptr, &Impl::on_menu, nullptr, nullptr, nullptr, nullptr};
  if (!dbus_connection_register_object_path(impl->connection, kItemPath, &item_table, impl.get()) ||
      !dbus_connection_register_object_path(impl->connection, kMenuPath, &menu_table, impl.get()))
    return std::unexpected(std::string("the tray's objects could not be exported"));
  dbus_bus_add_match(impl->connection,
                     "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                     "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
                     nullptr);
  dbus_connection_add_filter(impl->connection, &Impl::on_filter, impl.get(), nullptr);

  impl->refresh(false);
  Impl* raw = impl.get();
  impl->change_listener = impl->app.on_tray_changed([raw](App&, const std::string& id) {
    if (id == raw->options.tray_id) raw->dirty = true;
  });
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<SniTray>(new SniTray(std::move(impl)));
}

}  // namespace shell
