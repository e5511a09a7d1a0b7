#pragma once
// Readers of AT-SPI2 replies, shared by the two units that speak the accessibility bus. Include
// only where libdbus's headers are on the include path (the accessibility units). Each reader
// takes a reply message (null: no reply) and answers none for a reply of another shape.
#include <dbus/dbus.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/utf8.hpp"
#include "platform/desktop/accessibility_tree.hpp"

namespace platform::desktop::atspi_replies {

inline std::optional<std::uint32_t> uint_of(DBusMessage* reply) {
  if (reply == nullptr) return std::nullopt;
  dbus_uint32_t v = 0;
  if (!dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &v, DBUS_TYPE_INVALID)) return std::nullopt;
  return v;
}

inline std::optional<std::string> string_of(DBusMessage* reply) {
  if (reply == nullptr) return std::nullopt;
  const char* v = nullptr;
  if (!dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &v, DBUS_TYPE_INVALID) || v == nullptr) return std::nullopt;
  return base::text::decode_utf8_lossy(v);
}

// Properties.Get of a boolean: the variant's value.
inline std::optional<bool> bool_of(DBusMessage* reply) {
  if (reply == nullptr) return std::nullopt;
  DBusMessageIter it, variant;
  if (!dbus_message_iter_init(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) return std::nullopt;
  dbus_message_iter_recurse(&it, &variant);
  if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_BOOLEAN) return std::nullopt;
  dbus_bool_t v = FALSE;
  dbus_message_iter_get_basic(&variant, &v);
  return v != FALSE;
}

// Properties.Get of a string: the variant's text.
inline std::optional<std::string> string_property_of(DBusMessage* reply) {
  if (reply == nullptr) return std::nullopt;
  DBusMessageIter it, variant;
  if (!dbus_message_iter_init(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) return std::nullopt;
  dbus_message_iter_recurse(&it, &variant);
  if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_STRING) return std::nullopt;
  const char* v = nullptr;
  dbus_message_iter_get_basic(&variant, &v);
  return base::text::decode_utf8_lossy(v != nullptr ? v : "");
}

// Properties.Get of a 32-bit integer: the variant's value.
inline std::optional<std::int32_t> int_property_of(DBusMessage* reply) {
  if (reply == nullptr) return std::nullopt;
  DBusMessageIter it, variant;
  if (!dbus_message_iter_init(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) return std::nullopt;
  dbus_message_iter_recurse(&it, &variant);
  if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_INT32) return std::nullopt;
  dbus_int32_t v = 0;
  dbus_message_iter_get_basic(&variant, &v);
  return v;
}

// Properties.GetAll of the Accessible interface: the basic properties among its entries (each
// none when absent or of another type); none for a reply that is not a{sv}.
struct AccessibleBasics {
  std::optional<std::string> name, description, id;
  std::optional<std::int32_t> child_count;
};
inline std::optional<AccessibleBasics> accessible_basics_of(DBusMessage* reply) {
  if (reply == nullptr) return std::nullopt;
  DBusMessageIter it, array;
  if (!dbus_message_iter_init(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(&it) != DBUS_TYPE_DICT_ENTRY) {
    return std::nullopt;
  }
  dbus_message_iter_recurse(&it, &array);
  AccessibleBasics out;
  for (; dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&array)) {
    DBusMessageIter entry, variant;
    dbus_message_iter_recurse(&array, &entry);
    if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
    const char* key = nullptr;
    dbus_message_iter_get_basic(&entry, &key);
    if (key == nullptr || !dbus_message_iter_next(&entry) || dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT) continue;
    dbus_message_iter_recurse(&entry, &variant);
    const int type = dbus_message_iter_get_arg_type(&variant);
    const std::string_view k(key);
    if (type == DBUS_TYPE_STRING) {
      const char* v = nullptr;
      dbus_message_iter_get_basic(&variant, &v);
      std::optional<std::string>* field = k == "Name" ? &out.name : k == "Description" ? &out.description
                                        : k == "AccessibleId"                      ? &out.id
                                                                                  : nullptr;
      if (field != nullptr) *field = base::text::decode_utf8_lossy(v != nullptr ? v : "");
    } else if (type == DBUS_TYPE_INT32 && k == "ChildCount") {
      dbus_int32_t v = 0;
      dbus_message_iter_get_basic(&variant, &v);
      out.child_count = v;
    }
  }
  return out;
}

// GetState: the first two 32-bit words of the state set, as one 64-bit set.
inline std::optional<std::uint64_t> states_of(DBusMessage* reply) {
  if (reply == nullptr) return std::nullopt;
  DBusMessageIter it, array;
  if (!dbus_message_iter_init(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return std::nullopt;
  dbus_message_iter_recurse(&it, &array);
  std::uint64_t bits = 0;
  for (int word = 0; word < 2 && dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_UINT32; ++word) {
    dbus_uint32_t v = 0;
    dbus_message_iter_get_basic(&array, &v);
    bits |= static_cast<std::uint64_t>(v) << (32 * word);
    dbus_message_iter_next(&array);
  }
  return bits;
}

// GetAttributes (of an element, or of a document): the value of the attribute `name`.
inline std::optional<std::string> attribute_of(DBusMessage* reply, std::string_view name) {
  if (reply == nullptr) return std::nullopt;
  DBusMessageIter it, array;
  if (!dbus_message_iter_init(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return std::nullopt;
  dbus_message_iter_recurse(&it, &array);
  while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&array, &entry);
    const char* key = nullptr;
    const char* value = nullptr;
    if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&entry, &key);
    dbus_message_iter_next(&entry);
    if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&entry, &value);
    if (key != nullptr && value != nullptr && std::string_view(key) == name) return base::text::decode_utf8_lossy(value);
    dbus_message_iter_next(&array);
  }
  return std::nullopt;
}

// GetAttributes: the value of the "class" attribute.
inline std::optional<std::string> class_attribute(DBusMessage* reply) { return attribute_of(reply, "class"); }

// An object reference of the accessibility bus: the (so) pair of its bus name and path.
struct Object {
  std::string bus;
  std::string path;
};

// An a(so) reply (GetChildren, GetRelationSet's targets): the well-formed references, in order.
inline std::vector<Object> objects_of(DBusMessage* reply) {
  std::vector<Object> out;
  if (reply == nullptr) return out;
  DBusMessageIter it, array;
  if (!dbus_message_iter_init(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return out;
  dbus_message_iter_recurse(&it, &array);
  while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) {
    DBusMessageIter s;
    dbus_message_iter_recurse(&array, &s);
    const char* name = nullptr;
    const char* path = nullptr;
    if (dbus_message_iter_get_arg_type(&s) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&s, &name);
    dbus_message_iter_next(&s);
    if (dbus_message_iter_get_arg_type(&s) == DBUS_TYPE_OBJECT_PATH) dbus_message_iter_get_basic(&s, &path);
    if (name != nullptr && path != nullptr) out.push_back(Object{name, path});
    dbus_message_iter_next(&array);
  }
  return out;
}

// An as reply (GetInterfaces): its strings.
inline std::vector<std::string> strings_of(DBusMessage* reply) {
  std::vector<std::string> out;
  if (reply == nullptr) return out;
  DBusMessageIter it, array;
  if (!dbus_message_iter_init(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return out;
  dbus_message_iter_recurse(&it, &array);
  while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRING) {
    const char* v = nullptr;
    dbus_message_iter_get_basic(&array, &v);
    if (v != nullptr) out.emplace_back(v);
    dbus_message_iter_next(&array);
  }
  return out;
}

// GetExtents: the (iiii) box x, y, width, height as left, top, right, bottom.
inline std::optional<BoxD> extents_of(DBusMessage* reply) {
  if (reply == nullptr) return std::nullopt;
  DBusMessageIter it, s;
  if (!dbus_message_iter_init(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT) return std::nullopt;
  dbus_message_iter_recurse(&it, &s);
  dbus_int32_t v[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    if (dbus_message_iter_get_arg_type(&s) != DBUS_TYPE_INT32) return std::nullopt;
    dbus_message_iter_get_basic(&s, &v[i]);
    dbus_message_iter_next(&s);
  }
  return BoxD{double(v[0]), double(v[1]), double(v[0]) + v[2], double(v[1]) + v[3]};
}

}  // namespace platform::desktop::atspi_replies
