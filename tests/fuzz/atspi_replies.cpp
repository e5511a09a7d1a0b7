// Replies from the accessibility bus: the input is one D-Bus message in its wire form, as an
// application on the bus could send it; one that libdbus takes is read by every reply reader of
// the accessibility units (numbers, texts, flags, state sets, attributes, object references,
// interfaces, the basic properties one by one and all at once, and the extents). Texts read are UTF-8.
#include <dbus/dbus.h>

#include <string>

#include "base/text/utf8.hpp"
#include "fuzz_support.hpp"
#include "platform/desktop/atspi_replies.hpp"

namespace ar = platform::desktop::atspi_replies;

namespace {

void check_text(const std::optional<std::string>& text) {
  if (text) fuzz::check(base::text::is_valid_utf8(*text), "a text that is not UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 20) return 0;
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_message_demarshal(reinterpret_cast<const char*>(data), static_cast<int>(size), &error);
  dbus_error_free(&error);
  if (reply == nullptr) return 0;
  (void)ar::uint_of(reply);
  check_text(ar::string_of(reply));
  (void)ar::bool_of(reply);
  (void)ar::states_of(reply);
  check_text(ar::attribute_of(reply, "class"));
  check_text(ar::attribute_of(reply, "xml-roles"));
  for (const auto& object : ar::objects_of(reply)) fuzz::check(!object.path.empty(), "an object without path");
  (void)ar::strings_of(reply);
  check_text(ar::string_property_of(reply));
  (void)ar::int_property_of(reply);
  if (auto basics = ar::accessible_basics_of(reply)) {
    check_text(basics->name);
    check_text(basics->description);
    check_text(basics->id);
  }
  (void)ar::extents_of(reply);
  dbus_message_unref(reply);
  return 0;
}
