#include "peers/sni_watcher.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <dbus/dbus.h>

#include "peers/wait.hpp"

namespace peers {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr int kCallMs = 10000;

DBusConnection* connect(const std::string& address) {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
  if (c && !dbus_bus_register(c, &err)) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
    c = nullptr;
  }
  std::string why = dbus_error_is_set(&err) ? err.message : "unknown";
  dbus_error_free(&err);
  if (!c) throw std::runtime_error("the test bus cannot be reached: " + why);
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  return c;
}

nlohmann::json read_value(DBusMessageIter* it);

nlohmann::json read_all(DBusMessageIter* it) {
  nlohmann::json out = nlohmann::json::array();
  while (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_INVALID) {
    out.push_back(read_value(it));
    dbus_message_iter_next(it);
  }
  return out;
}

nlohmann::json read_value(DBusMessageIter* it) {
  const int type = dbus_message_iter_get_arg_type(it);
  DBusBasicValue v;
  switch (type) {
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
    case DBUS_TYPE_SIGNATURE:
      dbus_message_iter_get_basic(it, &v);
      return std::string(v.str);
    case DBUS_TYPE_BOOLEAN: dbus_message_iter_get_basic(it, &v); return bool(v.bool_val);
    case DBUS_TYPE_BYTE: dbus_message_iter_get_basic(it, &v); return int(v.byt);
    case DBUS_TYPE_INT32: dbus_message_iter_get_basic(it, &v); return v.i32;
    case DBUS_TYPE_UINT32: dbus_message_iter_get_basic(it, &v); return v.u32;
    case DBUS_TYPE_INT64: dbus_message_iter_get_basic(it, &v); return v.i64;
    case DBUS_TYPE_UINT64: dbus_message_iter_get_basic(it, &v); return v.u64;
    case DBUS_TYPE_DOUBLE: dbus_message_iter_get_basic(it, &v); return v.dbl;
    case DBUS_TYPE_VARIANT: {
      DBusMessageIter inner;
      dbus_message_iter_recurse(it, &inner);
      return read_value(&inner);
    }
    case DBUS_TYPE_STRUCT: {
      DBusMessageIter inner;
      dbus_message_iter_recurse(it, &inner);
      return read_all(&inner);
    }
    case DBUS_TYPE_ARRAY: {
      DBusMessageIter inner;
      dbus_message_iter_recurse(it, &inner);
      if (dbus_message_iter_get_element_type(it) == DBUS_TYPE_DICT_ENTRY) {
        nlohmann::json obj = nlohmann::json::object();
        while (dbus_message_iter_get_arg_type(&inner) == DBUS_TYPE_DICT_ENTRY) {
          DBusMessageIter entry;
          dbus_message_iter_recurse(&inner, &entry);
          nlohmann::json key = read_value(&entry);
          dbus_message_iter_next(&entry);
          obj[key.is_string() ? key.get<std::string>() : key.dump()] = read_value(&entry);
          dbus_message_iter_next(&inner);
        }
        return obj;
      }
      return read_all(&inner);
    }
    default:
      return nullptr;
  }
}

// Sends `call` and answers its reply's arguments; an error reply throws with its name and text.
nlohmann::json call_blocking(DBusConnection* c, DBusMessage* call) {
  DBusError err;
  dbus_error_init(&err);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, call, kCallMs, &err);
  dbus_message_unref(call);
  if (!reply) {
    std::string why = std::string(err.name ? err.name : "") + ": " + (err.message ? err.message : "");
    dbus_error_free(&err);
    throw std::runtime_error(why);
  }
  DBusMessageIter it;
  nlohmann::json out = nlohmann::json::array();
  if (dbus_message_iter_init(reply, &it)) out = read_all(&it);
  dbus_message_unref(reply);
  return out;
}

void find_label(const nlohmann::json& node, const std::string& label, std::int32_t& out) {
  if (out >= 0 || !node.is_array() || node.size() != 3) return;
  const auto& props = node[1];
  if (props.is_object() && props.contains("label") && props["label"] == label) {
    out = node[0].get<std::int32_t>();
    return;
  }
  for (const auto& c : node[2]) find_label(c, label, out);
}

}  // namespace

struct SniWatcher::Impl {
  DBusConnection* service = nullptr;  // the watcher's name and calls; used by the thread only
  DBusConnection* client = nullptr;   // the reading calls; used by the test's thread only
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> want_name{false};
  mutable std::mutex m;
  std::vector<std::string> items;
  std::map<std::string, int> signal_counts;

  static DBusHandlerResult on_message(DBusConnection* c, DBusMessage* msg, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (dbus_message_get_type(msg) == DBUS_MESSAGE_TYPE_SIGNAL) {
      if (const char* iface = dbus_message_get_interface(msg);
          iface && std::string(iface) != "org.freedesktop.DBus") {
        std::lock_guard lock(self->m);
        ++self->signal_counts[dbus_message_get_member(msg)];
      }
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (dbus_message_is_method_call(msg, kWatcher, "RegisterStatusNotifierItem")) {
      const char* service = nullptr;
      if (!dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &service, DBUS_TYPE_INVALID)) {
        DBusMessage* e = dbus_message_new_error(msg, DBUS_ERROR_INVALID_ARGS, "a service is expected");
        dbus_connection_send(c, e, nullptr);
        dbus_message_unref(e);
        return DBUS_HANDLER_RESULT_HANDLED;
      }
      std::string name = service;
      // A path alone names an object of the caller.
      if (name.starts_with("/")) name = dbus_message_get_sender(msg);
      DBusMessage* r = dbus_message_new_method_return(msg);
      dbus_connection_send(c, r, nullptr);
      dbus_message_unref(r);
      std::lock_guard lock(self->m);
      self->items.push_back(name);
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  void run() {
    while (!stop.load()) {
      if (want_name.exchange(false)) {
        (void)dbus_bus_request_name(service, kWatcher, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr);
      }
      if (!dbus_connection_read_write_dispatch(service, 20)) return;
    }
  }
};

SniWatcher::SniWatcher(const std::string& address, bool own_name) : impl_(std::make_unique<Impl>()) {
  dbus_threads_init_default();
  impl_->service = connect(address);
  impl_->client = connect(address);
  if (own_name &&
      dbus_bus_request_name(impl_->service, kWatcher, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) !=
          DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
    throw std::runtime_error("the watcher name is taken");
  dbus_bus_add_match(impl_->service, "type='signal',interface='org.kde.StatusNotifierItem'", nullptr);
  dbus_bus_add_match(impl_->service, "type='signal',interface='com.canonical.dbusmenu'", nullptr);
  dbus_connection_add_filter(impl_->service, &Impl::on_message, impl_.get(), nullptr);
  impl_->thread = std::thread([this] { impl_->run(); });
}

SniWatcher::~SniWatcher() {
  impl_->stop = true;
  if (impl_->thread.joinable()) impl_->thread.join();
  for (DBusConnection* c : {impl_->service, impl_->client}) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
}

void SniWatcher::take_name() { impl_->want_name = true; }

std::vector<std::string> SniWatcher::items() const {
  std::lock_guard lock(impl_->m);
  return impl_->items;
}

std::string SniWatcher::wait_for_item() const {
  wait_until([&] { return !items().empty(); }, "a StatusNotifierItem registering with the watcher");
  return items().front();
}

nlohmann::json SniWatcher::property(const std::string& service, const std::string& path, const std::string& interface,
                                    const std::string& name) const {
  DBusMessage* call =
      dbus_message_new_method_call(service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get");
  const char* i = interface.c_str();
  const char* n = name.c_str();
  dbus_message_append_args(call, DBUS_TYPE_STRING, &i, DBUS_TYPE_STRING, &n, DBUS_TYPE_INVALID);
  return call_blocking(impl_->client, call).at(0);
}

nlohmann::json SniWatcher::item_property(const std::string& service, const std::string& name) const {
  return property(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", name);
}

nlohmann::json SniWatcher::layout(const std::string& service, const std::string& menu_path) const {
  DBusMessage* call =
      dbus_message_new_method_call(service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout");
  dbus_int32_t parent = 0, depth = -1;
  DBusMessageIter it, names;
  dbus_message_iter_init_append(call, &it);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &parent);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &depth);
  dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &names);
  dbus_message_iter_close_container(&it, &names);
  return call_blocking(impl_->client, call);
}

void SniWatcher::click(const std::string& service, const std::string& menu_path, std::int32_t id) const {
  DBusMessage* call =
      dbus_message_new_method_call(service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event");
  DBusMessageIter it, v;
  dbus_message_iter_init_append(call, &it);
  dbus_int32_t entry = id;
  const char* event = "clicked";
  dbus_uint32_t stamp = 0;
  dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &entry);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &event);
  dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "s", &v);
  const char* empty = "";
  dbus_message_iter_append_basic(&v, DBUS_TYPE_STRING, &empty);
  dbus_message_iter_close_container(&it, &v);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &stamp);
  (void)call_blocking(impl_->client, call);
}

void SniWatcher::activate(const std::string& service, const std::string& method, std::int32_t x, std::int32_t y) const {
  DBusMessage* call = dbus_message_new_method_call(service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                                   method.c_str());
  dbus_int32_t px = x, py = y;
  dbus_message_append_args(call, DBUS_TYPE_INT32, &px, DBUS_TYPE_INT32, &py, DBUS_TYPE_INVALID);
  (void)call_blocking(impl_->client, call);
}

int SniWatcher::signals_seen(const std::string& member) const {
  std::lock_guard lock(impl_->m);
  auto it = impl_->signal_counts.find(member);
  return it == impl_->signal_counts.end() ? 0 : it->second;
}

std::int32_t menu_entry_id(const nlohmann::json& layout, const std::string& label) {
  std::int32_t out = -1;
  find_label(layout.is_array() && layout.size() == 2 ? layout[1] : layout, label, out);
  return out;
}

}  // namespace peers
