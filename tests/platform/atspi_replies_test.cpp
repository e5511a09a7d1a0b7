// What the accessibility reader takes from a Properties.GetAll reply of the Accessible interface.
#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/desktop/atspi_replies.hpp"

namespace {

namespace ar = platform::desktop::atspi_replies;

struct Reply {
  DBusMessage* m = dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN);
  ~Reply() { dbus_message_unref(m); }
};

// One a{sv} entry whose variant holds a value of `type` ("s" or "i").
void entry(DBusMessageIter& dict, const char* key, const char* type, const void* value) {
  DBusMessageIter e, v;
  dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &e);
  dbus_message_iter_append_basic(&e, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&e, DBUS_TYPE_VARIANT, type, &v);
  dbus_message_iter_append_basic(&v, type[0], value);
  dbus_message_iter_close_container(&e, &v);
  dbus_message_iter_close_container(&dict, &e);
}

void properties(Reply& r, const std::function<void(DBusMessageIter&)>& fill) {
  DBusMessageIter it, dict;
  dbus_message_iter_init_append(r.m, &it);
  dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
  fill(dict);
  dbus_message_iter_close_container(&it, &dict);
}

TEST(AtspiReplies, AllTheBasicPropertiesOfOneReply) {
  Reply r;
  const char* name = "Save \xc3\xa9";
  const char* empty = "";
  const char* id = "save-button";
  const char* locale = "en_US";
  const dbus_int32_t children = 3;
  properties(r, [&](DBusMessageIter& d) {
    entry(d, "Locale", "s", &locale);  // an entry read from elsewhere, left alone
    entry(d, "Name", "s", &name);
    entry(d, "Description", "s", &empty);
    entry(d, "AccessibleId", "s", &id);
    entry(d, "ChildCount", "i", &children);
  });
  auto basics = ar::accessible_basics_of(r.m);
  ASSERT_TRUE(basics);
  EXPECT_EQ(basics->name, "Save \xc3\xa9");
  EXPECT_EQ(basics->description, "");
  EXPECT_EQ(basics->id, "save-button");
  EXPECT_EQ(basics->child_count, 3);
}

TEST(AtspiReplies, BasicPropertiesAbsentOrOfAnotherTypeAreNone) {
  Reply r;
  const dbus_int32_t number = 7;
  const char* text = "7";
  properties(r, [&](DBusMessageIter& d) {
    entry(d, "Name", "i", &number);
    entry(d, "ChildCount", "s", &text);
  });
  auto basics = ar::accessible_basics_of(r.m);
  ASSERT_TRUE(basics);
  EXPECT_FALSE(basics->name);
  EXPECT_FALSE(basics->description);
  EXPECT_FALSE(basics->id);
  EXPECT_FALSE(basics->child_count);

  // Not a{sv} at all: an error's text, a string list, nothing.
  Reply strings, nothing;
  DBusMessageIter it, array;
  dbus_message_iter_init_append(strings.m, &it);
  dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &array);
  dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &text);
  dbus_message_iter_close_container(&it, &array);
  EXPECT_FALSE(ar::accessible_basics_of(strings.m));
  EXPECT_FALSE(ar::accessible_basics_of(nothing.m));
  EXPECT_FALSE(ar::accessible_basics_of(nullptr));
}

}  // namespace
