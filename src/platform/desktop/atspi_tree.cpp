// Reading accessibility trees through AT-SPI2, spoken over D-Bus with libdbus rather than
// libatspi: libatspi answers each property with its own blocking round trip (its cache fills only
// while event subscriptions are dispatched on a GLib main loop), while here the requests for all
// children of an element are sent at once and their replies collected afterwards, so one fetch
// costs a few round trips however many children there are. The connection to the accessibility
// bus belongs to one thread ("korvel-atspi"): every call of every reader runs there, and nothing
// subscribes to signals, so a call never dispatches events while it waits.
//
// The mapping of AT-SPI onto the readers' terms (control types and patterns):
//   roles       -> control types: the table in atspi_control_type; roles with no counterpart
//                  (filler, redundant object, unknown, ...) are Custom (50025)
//   Name        -> name;  Description -> help text;  AccessibleId -> automation id;
//   attribute "class" -> class name, read for text fields only (where it can mark a secret
//                  field); toolkits that give none have none
//   Component.GetExtents (screen coordinates) -> bounds
//   states: ENABLED -> enabled; FOCUSED -> focused; SHOWING absent -> off screen;
//           SELECTED (CHECKED for radio buttons) -> selected; CHECKED/INDETERMINATE -> toggle
//           state; EXPANDED -> expand state; IS_DEFAULT -> default button
//   patterns: invoke   <- the Action interface on an element that is not a toggle, selection or
//                         text control;
//             toggle   <- check box, toggle button, check menu item, or the CHECKABLE state;
//             value    <- EditableText on an editable element, or the Value interface;
//             select   <- radio buttons, radio menu items, page tabs, list/tree items and table
//                         cells, or the SELECTABLE state;
//             scroll   <- scroll panes;
//             expand   <- EXPANDABLE state, combo boxes and menus;
//             scroll item (reveal) <- no counterpart: never available.
//   password field <- the password-text role; its text is never asked for.
//   a web document's value <- its Document attributes DocURL (else URI).
//   The native window handle has no counterpart (elements are D-Bus objects).
//
// Acting on an element (each a call of its own, answered with the application's verdict):
//   invoke, toggle   -> Action.DoAction with the element's "click", "press", "activate" or
//                       "toggle" action (its first one otherwise);
//   select           -> a menu item's or radio button's "click"; else the parent's
//                       Selection.SelectChild with the element's index; else its first action;
//   expand, collapse -> the "expand"/"collapse" actions, else the one that toggles them
//                       ("expand or contract", "press", "open", "toggle");
//   focus            -> Component.GrabFocus;  reveal -> Component.ScrollTo (anywhere);
//   scroll           -> the scroll pane's scroll bar of that axis (Value.CurrentValue moved by its
//                       minimum increment for a line, a tenth of its range for a page);
//   value            -> a text field's whole text, else Value.CurrentValue, else a combo box's name;
//                       set through EditableText.SetTextContents or Value.CurrentValue;
//   text ranges      -> Text (GetText, CharacterCount, GetNSelections/GetSelection, CaretOffset,
//                       SetSelection/AddSelection, SetCaretOffset) and EditableText
//                       (DeleteText, InsertText), offsets in characters as AT-SPI counts them.
#include <dbus/dbus.h>

#include <atspi/atspi-constants.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/text/utf8.hpp"
#include "platform/lazy_library.hpp"
#include "platform/desktop/accessibility_tree.hpp"
#include "platform/desktop/atspi_map.hpp"
#include "platform/desktop/atspi_replies.hpp"

namespace platform::desktop {

int atspi_control_type(std::uint32_t role, bool multi_line) {
  switch (static_cast<AtspiRole>(role)) {
    case ATSPI_ROLE_PUSH_BUTTON: case ATSPI_ROLE_TOGGLE_BUTTON: return 50000;  // Button
    case ATSPI_ROLE_CALENDAR: return 50001;
    case ATSPI_ROLE_CHECK_BOX: return 50002;
    case ATSPI_ROLE_COMBO_BOX: return 50003;
    case ATSPI_ROLE_ENTRY: case ATSPI_ROLE_PASSWORD_TEXT: return 50004;  // Edit
    case ATSPI_ROLE_TEXT: return multi_line ? 50030 : 50004;
    case ATSPI_ROLE_LINK: return 50005;
    case ATSPI_ROLE_IMAGE: case ATSPI_ROLE_ICON: return 50006;
    case ATSPI_ROLE_LIST_ITEM: return 50007;
    case ATSPI_ROLE_LIST: case ATSPI_ROLE_LIST_BOX: return 50008;
    case ATSPI_ROLE_MENU: case ATSPI_ROLE_POPUP_MENU: return 50009;
    case ATSPI_ROLE_MENU_BAR: return 50010;
    case ATSPI_ROLE_MENU_ITEM: case ATSPI_ROLE_CHECK_MENU_ITEM: case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return 50011;
    case ATSPI_ROLE_PROGRESS_BAR: case ATSPI_ROLE_LEVEL_BAR: return 50012;
    case ATSPI_ROLE_RADIO_BUTTON: return 50013;
    case ATSPI_ROLE_SCROLL_BAR: return 50014;
    case ATSPI_ROLE_SLIDER: return 50015;
    case ATSPI_ROLE_SPIN_BUTTON: return 50016;
    case ATSPI_ROLE_STATUS_BAR: return 50017;
    case ATSPI_ROLE_PAGE_TAB_LIST: return 50018;
    case ATSPI_ROLE_PAGE_TAB: return 50019;
    case ATSPI_ROLE_LABEL: case ATSPI_ROLE_STATIC: case ATSPI_ROLE_CAPTION: case ATSPI_ROLE_HEADING:
    case ATSPI_ROLE_PARAGRAPH: return 50020;  // Text
    case ATSPI_ROLE_TOOL_BAR: return 50021;
    case ATSPI_ROLE_TOOL_TIP: return 50022;
    case ATSPI_ROLE_TREE: case ATSPI_ROLE_TREE_TABLE: return 50023;
    case ATSPI_ROLE_TREE_ITEM: return 50024;
    case ATSPI_ROLE_GROUPING: case ATSPI_ROLE_PANEL: case ATSPI_ROLE_FORM: case ATSPI_ROLE_SECTION: return 50026;  // Group
    case ATSPI_ROLE_TABLE_CELL: return 50029;  // DataItem
    case ATSPI_ROLE_DOCUMENT_FRAME: case ATSPI_ROLE_DOCUMENT_TEXT: case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_EMAIL: case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION: return 50030;
    case ATSPI_ROLE_FRAME: case ATSPI_ROLE_WINDOW: case ATSPI_ROLE_DIALOG: case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER: return 50032;  // Window
    case ATSPI_ROLE_SCROLL_PANE: case ATSPI_ROLE_SPLIT_PANE: case ATSPI_ROLE_VIEWPORT: case ATSPI_ROLE_ROOT_PANE:
    case ATSPI_ROLE_LAYERED_PANE: case ATSPI_ROLE_GLASS_PANE: case ATSPI_ROLE_INTERNAL_FRAME:
    case ATSPI_ROLE_OPTION_PANE: case ATSPI_ROLE_DESKTOP_FRAME: return 50033;  // Pane
    case ATSPI_ROLE_TABLE_COLUMN_HEADER: case ATSPI_ROLE_TABLE_ROW_HEADER: case ATSPI_ROLE_COLUMN_HEADER:
    case ATSPI_ROLE_ROW_HEADER: return 50035;  // HeaderItem
    case ATSPI_ROLE_TABLE: return 50036;
    case ATSPI_ROLE_TITLE_BAR: return 50037;
    case ATSPI_ROLE_SEPARATOR: return 50038;
    case ATSPI_ROLE_HEADER: return 50034;
    case ATSPI_ROLE_TABLE_ROW: return 50029;
    default: return 50025;  // Custom: filler, redundant object, unknown, canvas, drawing area, ...
  }
}

std::string once_named(std::string name) {
  if (name.size() < 3 || name.size() % 2 == 0) return name;
  const std::size_t half = name.size() / 2;
  if (name[half] != ' ' || name.compare(0, half, name, half + 1, half) != 0) return name;
  name.resize(half);
  return name;
}

namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";

struct Message {
  DBusMessage* m = nullptr;
  Message() = default;
  explicit Message(DBusMessage* message) : m(message) {}
  Message(Message&& o) noexcept : m(std::exchange(o.m, nullptr)) {}
  Message& operator=(Message&& o) noexcept {
    std::swap(m, o.m);
    return *this;
  }
  ~Message() {
    if (m != nullptr) dbus_message_unref(m);
  }
};

using Object = atspi_replies::Object;

using Args = std::function<void(DBusMessageIter&)>;

CallError error_of(DBusMessage* reply) {
  const char* name = dbus_message_get_error_name(reply);
  std::string n = name != nullptr ? name : "";
  const char* text = nullptr;
  dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  std::string t = text != nullptr ? text : n;
  if (n == DBUS_ERROR_NO_REPLY || n == DBUS_ERROR_TIMEOUT || n == DBUS_ERROR_TIMED_OUT) return {CallFault::Timeout, t};
  if (n == DBUS_ERROR_UNKNOWN_OBJECT || n == DBUS_ERROR_SERVICE_UNKNOWN || n == DBUS_ERROR_NAME_HAS_NO_OWNER ||
      n == "org.freedesktop.DBus.Error.UnknownObject") {
    return {CallFault::Gone, t};
  }
  return {CallFault::Other, t};
}

// Requests sent together and answered afterwards, in order.
class Batch {
 public:
  Batch(DBusConnection* c, int timeout_ms) : c_(c), timeout_(timeout_ms) {}
  ~Batch() {
    for (auto* p : pending_) {
      if (p != nullptr) {
        dbus_pending_call_cancel(p);
        dbus_pending_call_unref(p);
      }
    }
  }
  std::size_t send(const Object& o, const char* iface, const char* method, const Args& args = {}) {
    Message request(dbus_message_new_method_call(o.bus.c_str(), o.path.c_str(), iface, method));
    DBusPendingCall* pending = nullptr;
    if (request.m != nullptr) {
      if (args) {
        DBusMessageIter it;
        dbus_message_iter_init_append(request.m, &it);
        args(it);
      }
      if (!dbus_connection_send_with_reply(c_, request.m, &pending, timeout_)) pending = nullptr;
    }
    pending_.push_back(pending);
    return pending_.size() - 1;
  }
  std::expected<Message, CallError> reply(std::size_t i) {
    DBusPendingCall* p = std::exchange(pending_[i], nullptr);
    if (p == nullptr) return std::unexpected(CallError{CallFault::Other, "the request could not be sent"});
    dbus_pending_call_block(p);
    Message reply(dbus_pending_call_steal_reply(p));
    dbus_pending_call_unref(p);
    if (reply.m == nullptr) return std::unexpected(CallError{CallFault::Timeout, "no reply"});
    if (dbus_message_get_type(reply.m) == DBUS_MESSAGE_TYPE_ERROR) return std::unexpected(error_of(reply.m));
    return reply;
  }

 private:
  DBusConnection* c_;
  int timeout_;
  std::vector<DBusPendingCall*> pending_;
};

// ---- the connection's thread ----

void close_connection(DBusConnection* c) {
  if (c == nullptr) return;
  dbus_connection_close(c);
  dbus_connection_unref(c);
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

class Owner {
 public:
  static Owner& get() {
    static Owner* owner = new Owner();  // lives for the process: its thread may still be asked
    return *owner;
  }
  // Runs `job` on the connection's thread and waits for it.
  void run(const std::function<void(std::expected<DBusConnection*, std::string>)>& job) {
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([&] {
        job(connection());
        std::lock_guard l(done_mutex);
        done = true;
        done_cv.notify_one();
      });
      cv_.notify_one();
    }
    std::unique_lock l(done_mutex);
    done_cv.wait(l, [&] { return done; });
  }

 private:
  Owner() {
    // Without libdbus the thread's connection answers with what is missing.
    if (platform::require_lazy_library("libdbus-1.so.3")) dbus_threads_init_default();
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    pthread_setname_np(pthread_self(), "korvel-atspi");
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  // On the thread: the accessibility bus, opened again when the session changed or it dropped.
  std::expected<DBusConnection*, std::string> connection() {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (session == nullptr || *session == '\0') return std::unexpected(std::string("no session bus"));
    if (auto loaded = platform::require_lazy_library("libdbus-1.so.3"); !loaded) return std::unexpected(loaded.error());
    if (bus_ != nullptr && bus_for_ == session && dbus_connection_get_is_connected(bus_)) return bus_;
    close_connection(bus_);
    bus_ = nullptr;
    std::string why;
    DBusConnection* s = connect(session, why);
    if (s == nullptr) return std::unexpected("the session bus cannot be reached: " + why);
    Batch b(s, 2000);
    auto reply = b.reply(b.send(Object{"org.a11y.Bus", "/org/a11y/bus"}, "org.a11y.Bus", "GetAddress"));
    std::string address;
    if (reply) {
      const char* a = nullptr;
      if (dbus_message_get_args(reply->m, nullptr, DBUS_TYPE_STRING, &a, DBUS_TYPE_INVALID) && a != nullptr) address = a;
    }
    close_connection(s);
    if (address.empty()) return std::unexpected(std::string("the accessibility bus is not available"));
    bus_ = connect(address, why);
    if (bus_ == nullptr) return std::unexpected("the accessibility bus cannot be reached: " + why);
    bus_for_ = session;
    return bus_;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  DBusConnection* bus_ = nullptr;  // the thread's own
  std::string bus_for_;
};

// ---- replies ----

std::vector<Object> objects_of(const Message& reply) { return atspi_replies::objects_of(reply.m); }
// A GetChildren reply: the references, or the call's error.
std::expected<std::vector<Object>, CallError> children_of(const std::expected<Message, CallError>& reply) {
  if (!reply) return std::unexpected(reply.error());
  return objects_of(*reply);
}

DBusMessage* message_of(const std::expected<Message, CallError>& reply) { return reply ? reply->m : nullptr; }
std::optional<std::uint32_t> uint_of(const std::expected<Message, CallError>& reply) {
  return atspi_replies::uint_of(message_of(reply));
}
std::optional<std::string> string_of(const std::expected<Message, CallError>& reply) {
  return atspi_replies::string_of(message_of(reply));
}
std::optional<std::uint64_t> states_of(const std::expected<Message, CallError>& reply) {
  return atspi_replies::states_of(message_of(reply));
}

std::vector<std::string> strings_of(const std::expected<Message, CallError>& reply) {
  return atspi_replies::strings_of(message_of(reply));
}

// Name, Description, AccessibleId and ChildCount. A toolkit known to answer Properties.GetAll of
// the Accessible interface (GTK's, Chromium's) is asked once for the four; any other with a
// Properties.Get each, sent in one batch: Qt 5's bridge ends the application on GetAll, and other
// AT-SPI clients ask property by property too.
using Basics = atspi_replies::AccessibleBasics;
struct BasicsSent {
  std::optional<std::size_t> all;
  std::size_t name = 0, description = 0, id = 0, child_count = 0;
};
std::size_t send_get(Batch& b, const Object& o, const char* property) {
  return b.send(o, "org.freedesktop.DBus.Properties", "Get", [property](DBusMessageIter& it) {
    const char* iface = kAccessible;
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &property);
  });
}
BasicsSent send_basics(Batch& b, const Object& o, bool at_once) {
  if (at_once) {
    BasicsSent sent;
    sent.all = b.send(o, "org.freedesktop.DBus.Properties", "GetAll", [](DBusMessageIter& it) {
      const char* iface = kAccessible;
      dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
    });
    return sent;
  }
  return BasicsSent{std::nullopt, send_get(b, o, "Name"), send_get(b, o, "Description"), send_get(b, o, "AccessibleId"),
                    send_get(b, o, "ChildCount")};
}
Basics basics_of(Batch& b, const BasicsSent& sent) {
  if (sent.all) return atspi_replies::accessible_basics_of(message_of(b.reply(*sent.all))).value_or(Basics{});
  Basics out;
  out.name = atspi_replies::string_property_of(message_of(b.reply(sent.name)));
  out.description = atspi_replies::string_property_of(message_of(b.reply(sent.description)));
  out.id = atspi_replies::string_property_of(message_of(b.reply(sent.id)));
  out.child_count = atspi_replies::int_property_of(message_of(b.reply(sent.child_count)));
  return out;
}

std::optional<std::string> class_attribute(const std::expected<Message, CallError>& reply) {
  return atspi_replies::class_attribute(message_of(reply));
}

std::optional<BoxD> extents_of(const std::expected<Message, CallError>& reply) {
  return atspi_replies::extents_of(message_of(reply));
}

bool has(std::uint64_t bits, AtspiStateType s) { return ((bits >> static_cast<int>(s)) & 1u) != 0; }
bool has_iface(const std::vector<std::string>& ifaces, std::string_view name) {
  return std::ranges::find(ifaces, name) != ifaces.end();
}

// How a window's elements are placed and shown. Most toolkits answer extents in screen coordinates
// and mark what is on screen SHOWING. GTK 4 answers every extents request relative to its window,
// whatever coordinate type was asked for, and marks its widgets VISIBLE but never SHOWING: its
// elements are moved by where the window's frame is on the screen, and an element counts as on
// screen when it is VISIBLE with a box of some size that meets the window's.
struct Placement {
  double dx = 0, dy = 0;             // added to every box the toolkit gives
  std::optional<BoxD> window;         // the window's frame on the screen, when known
  bool showing_offered = true;        // the toolkit sets SHOWING on what is on screen
  bool doubled_button_names = false;  // the toolkit names buttons twice over (GTK 4)
  bool label_menu_actions = false;    // its labels' actions are their context menu's (GTK 4), not a press
  bool basics_at_once = false;        // it answers Properties.GetAll of the Accessible interface
};

bool meets(const BoxD& a, const BoxD& b) { return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom; }

// Whether an element is off screen, from its states and its (placed) box.
bool offscreen_of(std::uint64_t bits, const std::optional<BoxD>& box, const Placement& place) {
  if (has(bits, ATSPI_STATE_SHOWING)) return false;
  if (place.showing_offered || !has(bits, ATSPI_STATE_VISIBLE) || !box) return true;
  return place.window && !meets(*box, *place.window);
}

// One object's properties and, read ahead with them, its child list (none when it has no
// children or the list could not be read ahead).
struct Fetched {
  ElementProperties properties;
  bool childless = false;
  std::optional<std::expected<std::vector<Object>, CallError>> children;
};

// Reads the properties of every object in two rounds of requests sent together; the second round
// also asks for the child lists of those that have children, which the walk asks for next.
std::vector<std::expected<Fetched, CallError>> fetch(DBusConnection* c, int timeout, const std::vector<Object>& objects,
                                                     const Placement& place, bool read_ahead = true) {
  Batch first(c, timeout);
  struct Sent {
    BasicsSent basics;
    std::size_t role, state, ifaces, extents;
  };
  std::vector<Sent> sent;
  sent.reserve(objects.size());
  for (const auto& o : objects) {
    Sent s;
    s.basics = send_basics(first, o, place.basics_at_once);
    s.role = first.send(o, kAccessible, "GetRole");
    s.state = first.send(o, kAccessible, "GetState");
    s.ifaces = first.send(o, kAccessible, "GetInterfaces");
    s.extents = first.send(o, "org.a11y.atspi.Component", "GetExtents", [](DBusMessageIter& it) {
      dbus_uint32_t screen = 0;
      dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &screen);
    });
    sent.push_back(s);
  }
  std::vector<std::expected<Fetched, CallError>> out;
  struct Later {
    std::optional<std::size_t> text, children, attributes, document;
  };
  std::vector<Later> later(objects.size());
  std::vector<std::vector<std::string>> ifaces(objects.size());
  Batch second(c, timeout);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    auto role_reply = first.reply(sent[i].role);
    auto b = basics_of(first, sent[i].basics);
    auto state = states_of(first.reply(sent[i].state));
    ifaces[i] = strings_of(first.reply(sent[i].ifaces));
    auto extents = extents_of(first.reply(sent[i].extents));
    if (extents) *extents = BoxD{extents->left + place.dx, extents->top + place.dy, extents->right + place.dx, extents->bottom + place.dy};
    if (!role_reply) {
      out.emplace_back(std::unexpected(role_reply.error()));
      continue;
    }
    const std::uint32_t role = uint_of(role_reply).value_or(ATSPI_ROLE_UNKNOWN);
    const std::uint64_t bits = state.value_or(0);
    ElementProperties p;
    p.name = b.name;
    if (p.name && place.doubled_button_names && (role == ATSPI_ROLE_PUSH_BUTTON || role == ATSPI_ROLE_TOGGLE_BUTTON)) {
      p.name = once_named(std::move(*p.name));
    }
    if (b.description && !b.description->empty()) p.help_text = b.description;
    if (b.id && !b.id->empty()) p.automation_id = b.id;
    p.control_type = atspi_control_type(role, has(bits, ATSPI_STATE_MULTI_LINE));
    if (extents && extents->right > extents->left && extents->bottom > extents->top) p.bounds = extents;
    if (state) {
      p.enabled = has(bits, ATSPI_STATE_ENABLED) || has(bits, ATSPI_STATE_SENSITIVE);
      p.focused = has(bits, ATSPI_STATE_FOCUSED);
      p.offscreen = offscreen_of(bits, p.bounds, place);
      p.is_default = has(bits, ATSPI_STATE_IS_DEFAULT);
    }
    p.is_password = role == ATSPI_ROLE_PASSWORD_TEXT;
    const bool toggles = role == ATSPI_ROLE_CHECK_BOX || role == ATSPI_ROLE_TOGGLE_BUTTON ||
                         role == ATSPI_ROLE_CHECK_MENU_ITEM || has(bits, ATSPI_STATE_CHECKABLE);
    const bool radio = role == ATSPI_ROLE_RADIO_BUTTON || role == ATSPI_ROLE_RADIO_MENU_ITEM;
    const bool selects = radio || role == ATSPI_ROLE_PAGE_TAB || role == ATSPI_ROLE_LIST_ITEM ||
                         role == ATSPI_ROLE_TREE_ITEM || role == ATSPI_ROLE_TABLE_CELL || has(bits, ATSPI_STATE_SELECTABLE);
    p.toggle = toggles && !radio;
    if (*p.toggle) p.toggle_state = has(bits, ATSPI_STATE_INDETERMINATE) ? 2 : has(bits, ATSPI_STATE_CHECKED) ? 1 : 0;
    p.selection_item = selects;
    if (selects) p.selected = has(bits, ATSPI_STATE_SELECTED) || (radio && has(bits, ATSPI_STATE_CHECKED));
    const bool expands = has(bits, ATSPI_STATE_EXPANDABLE) || role == ATSPI_ROLE_COMBO_BOX || role == ATSPI_ROLE_MENU;
    p.expand_collapse = expands;
    if (expands) p.expand_state = has(bits, ATSPI_STATE_EXPANDED) ? 1 : 0;
    p.scroll = role == ATSPI_ROLE_SCROLL_PANE;
    p.scroll_item = false;
    p.keyboard_focusable = has(bits, ATSPI_STATE_FOCUSABLE);
    p.text_pattern = has_iface(ifaces[i], "org.a11y.atspi.Text");
    p.value_pattern = (has_iface(ifaces[i], "org.a11y.atspi.EditableText") && has(bits, ATSPI_STATE_EDITABLE)) ||
                      has_iface(ifaces[i], "org.a11y.atspi.Value");
    const int type = *p.control_type;
    const bool text_field = type == 50004 || type == 50003 || type == 50030;
    p.invoke = has_iface(ifaces[i], "org.a11y.atspi.Action") && !toggles && !selects && !text_field &&
               !(place.label_menu_actions && type == 50020);
    if (text_field) later[i].attributes = second.send(objects[i], kAccessible, "GetAttributes");
    if (text_field && !*p.is_password && *p.value_pattern && has_iface(ifaces[i], "org.a11y.atspi.Text")) {
      later[i].text = second.send(objects[i], "org.a11y.atspi.Text", "GetText", [](DBusMessageIter& it) {
        dbus_int32_t start = 0, end = -1;
        dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &start);
        dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &end);
      });
    }
    // A web document's value is its address, as a browser's document element gives it.
    if (role == ATSPI_ROLE_DOCUMENT_WEB && has_iface(ifaces[i], "org.a11y.atspi.Document")) {
      later[i].document = second.send(objects[i], "org.a11y.atspi.Document", "GetAttributes");
    }
    Fetched f;
    f.childless = b.child_count && *b.child_count <= 0;
    if (read_ahead && !f.childless && !*p.is_password) later[i].children = second.send(objects[i], kAccessible, "GetChildren");
    f.properties = std::move(p);
    out.emplace_back(std::move(f));
  }
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (!out[i]) continue;
    if (later[i].attributes) out[i]->properties.class_name = class_attribute(second.reply(*later[i].attributes));
    if (later[i].text) out[i]->properties.value = string_of(second.reply(*later[i].text));
    if (later[i].document) {
      auto reply = second.reply(*later[i].document);
      auto address = atspi_replies::attribute_of(message_of(reply), "DocURL");
      if (!address) address = atspi_replies::attribute_of(message_of(reply), "URI");
      if (address && !address->empty()) out[i]->properties.value = address;
    }
    if (later[i].children) out[i]->children = children_of(second.reply(*later[i].children));
  }
  return out;
}

// The control types of the objects and, read ahead, their child lists, in two rounds of
// requests sent together (role, states and child count; then the child lists); documents are
// read in full by `fetch`.
std::vector<std::expected<Fetched, CallError>> fetch_outline(DBusConnection* c, int timeout, const std::vector<Object>& objects,
                                                             const Placement& place) {
  Batch first(c, timeout);
  struct Sent {
    std::size_t role, state, child_count;
  };
  std::vector<Sent> sent;
  sent.reserve(objects.size());
  for (const auto& o : objects) {
    sent.push_back(Sent{first.send(o, kAccessible, "GetRole"), first.send(o, kAccessible, "GetState"),
                        send_get(first, o, "ChildCount")});
  }
  std::vector<std::expected<Fetched, CallError>> out;
  out.reserve(objects.size());
  std::vector<std::size_t> documents;
  std::vector<std::optional<std::size_t>> children_sent(objects.size());
  Batch second(c, timeout);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    auto role_reply = first.reply(sent[i].role);
    const std::uint64_t bits = states_of(first.reply(sent[i].state)).value_or(0);
    const auto child_count = atspi_replies::int_property_of(message_of(first.reply(sent[i].child_count)));
    if (!role_reply) {
      out.emplace_back(std::unexpected(role_reply.error()));
      continue;
    }
    const std::uint32_t role = uint_of(role_reply).value_or(ATSPI_ROLE_UNKNOWN);
    Fetched f;
    f.properties.control_type = atspi_control_type(role, has(bits, ATSPI_STATE_MULTI_LINE));
    f.properties.is_password = role == ATSPI_ROLE_PASSWORD_TEXT;
    f.childless = child_count && *child_count <= 0;
    if (*f.properties.control_type == 50030) {
      documents.push_back(i);
    } else if (!f.childless && !*f.properties.is_password) {
      children_sent[i] = second.send(objects[i], kAccessible, "GetChildren");
    }
    out.emplace_back(std::move(f));
  }
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (children_sent[i]) out[i]->children = children_of(second.reply(*children_sent[i]));
  }
  if (!documents.empty()) {
    std::vector<Object> asked;
    for (std::size_t i : documents) asked.push_back(objects[i]);
    auto full = fetch(c, timeout, asked, place, false);
    for (std::size_t k = 0; k < documents.size(); ++k) out[documents[k]] = std::move(full[k]);
  }
  return out;
}

class AtspiAccessibility;

class AtspiReader final : public AccessibilityReader {
 public:
  AtspiReader(Desktop& desktop, int timeout_ms) : desktop_(desktop), timeout_(timeout_ms) {}

  std::expected<FetchedElement, CallError> window_element(WindowHandle window) override {
    auto facts = desktop_.window_facts(window);
    if (!facts || facts->pid == 0) return std::unexpected(CallError{CallFault::Gone, "the window is gone"});
    std::expected<FetchedElement, CallError> result = std::unexpected(CallError{CallFault::Other, "no accessible frame"});
    Owner::get().run([&](std::expected<DBusConnection*, std::string> c) {
      if (!c) {
        result = std::unexpected(CallError{CallFault::Other, c.error()});
        return;
      }
      result = find_frame(*c, *facts);
    });
    return result;
  }

  std::expected<ElementProperties, CallError> refresh(std::uint64_t element) override {
    return on_element<ElementProperties>(element, [&](DBusConnection* c, const Object& o) -> std::expected<ElementProperties, CallError> {
      auto fetched = fetch(c, timeout_, {o}, known_[element].place, false);
      if (!fetched[0]) return std::unexpected(fetched[0].error());
      return std::move(fetched[0]->properties);
    });
  }

  std::expected<std::string, CallError> identity(std::uint64_t element) override {
    if (element >= objects_.size()) return std::unexpected(CallError{CallFault::Gone, "unknown element"});
    return objects_[element].bus + objects_[element].path;
  }

  std::expected<void, CallError> act(std::uint64_t element, ElementAction action) override {
    return on_element<void>(element, [&](DBusConnection* c, const Object& o) -> std::expected<void, CallError> {
      auto role = uint_of(call(c, o, kAccessible, "GetRole"));
      if (action == ElementAction::Select) {
        const bool clicks = role == ATSPI_ROLE_MENU_ITEM || role == ATSPI_ROLE_RADIO_MENU_ITEM ||
                            role == ATSPI_ROLE_CHECK_MENU_ITEM || role == ATSPI_ROLE_RADIO_BUTTON;
        if (!clicks) {
          if (auto selected = select_in_parent(c, o); selected || selected.error().text != "not supported") return selected;
        }
        return do_named_action(c, o, {"click", "select", "activate", "press"}, true);
      }
      if (action == ElementAction::Expand) return do_named_action(c, o, {"expand", "expand or contract", "press", "open", "toggle", "click"}, false);
      if (action == ElementAction::Collapse) return do_named_action(c, o, {"collapse", "expand or contract", "press", "close", "toggle", "click"}, false);
      if (action == ElementAction::Toggle) return do_named_action(c, o, {"toggle", "click", "press", "activate"}, true);
      return do_named_action(c, o, {"click", "press", "activate", "jump", "open"}, true);
    });
  }

  std::expected<void, CallError> set_focus(std::uint64_t element) override {
    return on_element<void>(element, [&](DBusConnection* c, const Object& o) -> std::expected<void, CallError> {
      return bool_call(call(c, o, "org.a11y.atspi.Component", "GrabFocus"), "the application would not give it the focus");
    });
  }

  std::expected<Scrollable, CallError> scrollable(std::uint64_t element) override {
    return on_element<Scrollable>(element, [&](DBusConnection* c, const Object& o) -> std::expected<Scrollable, CallError> {
      auto bars = scroll_bars(c, o);
      if (!bars) return std::unexpected(bars.error());
      Scrollable out;
      for (const auto& bar : *bars) {
        if (bar.max <= bar.min) continue;
        (bar.vertical ? out.vertical : out.horizontal) = true;
      }
      return out;
    });
  }

  std::expected<void, CallError> scroll(std::uint64_t element, ScrollAmount horizontal, ScrollAmount vertical) override {
    return on_element<void>(element, [&](DBusConnection* c, const Object& o) -> std::expected<void, CallError> {
      auto bars = scroll_bars(c, o);
      if (!bars) return std::unexpected(bars.error());
      bool moved = false;
      for (const auto& bar : *bars) {
        const auto amount = bar.vertical ? vertical : horizontal;
        if (amount == ScrollAmount::NoAmount || bar.max <= bar.min) continue;
        const double line = bar.step > 0 ? bar.step : (bar.max - bar.min) / 100;
        const double page = (bar.max - bar.min) / 10;
        double delta = 0;
        switch (amount) {
          case ScrollAmount::LargeDecrement: delta = -page; break;
          case ScrollAmount::SmallDecrement: delta = -line; break;
          case ScrollAmount::LargeIncrement: delta = page; break;
          case ScrollAmount::SmallIncrement: delta = line; break;
          case ScrollAmount::NoAmount: break;
        }
        const double target = std::clamp(bar.current + delta, bar.min, bar.max);
        if (auto set = set_current_value(c, bar.object, target); !set) return set;
        moved = true;
      }
      if (!moved) return std::unexpected(CallError{CallFault::Other, "it cannot scroll that way"});
      return {};
    });
  }

  std::expected<void, CallError> scroll_into_view(std::uint64_t element) override {
    return on_element<void>(element, [&](DBusConnection* c, const Object& o) -> std::expected<void, CallError> {
      return bool_call(call(c, o, "org.a11y.atspi.Component", "ScrollTo",
                            [](DBusMessageIter& it) {
                              dbus_uint32_t type = ATSPI_SCROLL_ANYWHERE;
                              dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &type);
                            }),
                       "the application would not scroll it into view");
    });
  }

  std::expected<std::string, CallError> value(std::uint64_t element) override {
    return on_element<std::string>(element, [&](DBusConnection* c, const Object& o) -> std::expected<std::string, CallError> {
      auto role = uint_of(call(c, o, kAccessible, "GetRole"));
      if (role == ATSPI_ROLE_PASSWORD_TEXT) return std::unexpected(CallError{CallFault::Other, "a password field's value is not read"});
      auto ifaces = strings_of(call(c, o, kAccessible, "GetInterfaces"));
      if (has_iface(ifaces, "org.a11y.atspi.EditableText") && has_iface(ifaces, "org.a11y.atspi.Text")) {
        return text_of(c, o, -1);
      }
      if (has_iface(ifaces, "org.a11y.atspi.Value")) {
        auto v = double_property(c, o, "org.a11y.atspi.Value", "CurrentValue");
        if (!v) return std::unexpected(v.error());
        return number_text(*v);
      }
      if (role == ATSPI_ROLE_COMBO_BOX) {
        auto name = get_property(c, o, kAccessible, "Name");
        if (!name) return std::unexpected(name.error());
        return atspi_replies::string_property_of(name->m).value_or("");
      }
      return std::unexpected(not_supported());
    });
  }

  std::expected<void, CallError> set_value(std::uint64_t element, const std::string& value) override {
    return on_element<void>(element, [&](DBusConnection* c, const Object& o) -> std::expected<void, CallError> {
      auto ifaces = strings_of(call(c, o, kAccessible, "GetInterfaces"));
      if (has_iface(ifaces, "org.a11y.atspi.EditableText")) {
        return bool_call(call(c, o, "org.a11y.atspi.EditableText", "SetTextContents",
                              [&](DBusMessageIter& it) {
                                const char* v = value.c_str();
                                dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &v);
                              }),
                         "the application would not take the text");
      }
      if (has_iface(ifaces, "org.a11y.atspi.Value")) {
        char* end = nullptr;
        const double number = std::strtod(value.c_str(), &end);
        if (value.empty() || end == nullptr || *end != '\0' || !std::isfinite(number)) {
          return std::unexpected(CallError{CallFault::Other, "the value must be a number"});
        }
        return set_current_value(c, o, number);
      }
      return std::unexpected(not_supported());
    });
  }

  std::expected<std::string, CallError> text(std::uint64_t element, std::size_t max_chars) override {
    return on_element<std::string>(element, [&](DBusConnection* c, const Object& o) -> std::expected<std::string, CallError> {
      const auto end = max_chars > static_cast<std::size_t>(INT32_MAX) ? -1 : static_cast<std::int32_t>(max_chars);
      return text_of(c, o, end);
    });
  }

  std::expected<std::size_t, CallError> text_length(std::uint64_t element) override {
    return on_element<std::size_t>(element, [&](DBusConnection* c, const Object& o) -> std::expected<std::size_t, CallError> {
      auto n = int_property(c, o, "org.a11y.atspi.Text", "CharacterCount");
      if (!n) return std::unexpected(n.error());
      return static_cast<std::size_t>(std::max(0, *n));
    });
  }

  std::expected<std::vector<TextRange>, CallError> text_selections(std::uint64_t element) override {
    return on_element<std::vector<TextRange>>(element, [&](DBusConnection* c, const Object& o)
                                                           -> std::expected<std::vector<TextRange>, CallError> {
      auto count = call(c, o, "org.a11y.atspi.Text", "GetNSelections");
      if (!count) return std::unexpected(count.error());
      std::vector<TextRange> out;
      const auto n = int_of(*count).value_or(0);
      for (std::int32_t i = 0; i < n && i < 64; ++i) {
        auto range = call(c, o, "org.a11y.atspi.Text", "GetSelection", [&](DBusMessageIter& it) {
          dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &i);
        });
        if (!range) return std::unexpected(range.error());
        dbus_int32_t start = 0, stop = 0;
        if (!dbus_message_get_args(range->m, nullptr, DBUS_TYPE_INT32, &start, DBUS_TYPE_INT32, &stop, DBUS_TYPE_INVALID)) {
          return std::unexpected(CallError{CallFault::Other, "the selection cannot be read"});
        }
        if (start > stop) std::swap(start, stop);
        out.push_back(TextRange{static_cast<std::size_t>(std::max(0, start)), static_cast<std::size_t>(std::max(0, stop))});
      }
      if (out.empty()) {
        auto caret = int_property(c, o, "org.a11y.atspi.Text", "CaretOffset");
        if (!caret) return std::unexpected(caret.error());
        const auto at = static_cast<std::size_t>(std::max(0, *caret));
        out.push_back(TextRange{at, at});
      }
      return out;
    });
  }

  std::expected<void, CallError> select_text(std::uint64_t element, TextRange range) override {
    return on_element<void>(element, [&](DBusConnection* c, const Object& o) -> std::expected<void, CallError> {
      if (range.start > range.end || range.end > static_cast<std::size_t>(INT32_MAX)) {
        return std::unexpected(CallError{CallFault::Other, "the range lies outside the text"});
      }
      const dbus_int32_t start = static_cast<dbus_int32_t>(range.start), stop = static_cast<dbus_int32_t>(range.end);
      auto count = call(c, o, "org.a11y.atspi.Text", "GetNSelections");
      if (!count) return std::unexpected(count.error());
      const auto n = int_of(*count).value_or(0);
      if (start == stop) {
        for (dbus_int32_t i = n - 1; i >= 0; --i) {
          (void)call(c, o, "org.a11y.atspi.Text", "RemoveSelection", [&](DBusMessageIter& it) {
            dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &i);
          });
        }
        return bool_call(call(c, o, "org.a11y.atspi.Text", "SetCaretOffset",
                              [&](DBusMessageIter& it) { dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &start); }),
                         "the application would not move the caret there");
      }
      if (n > 0) {
        return bool_call(call(c, o, "org.a11y.atspi.Text", "SetSelection",
                              [&](DBusMessageIter& it) {
                                dbus_int32_t first = 0;
                                dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &first);
                                dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &start);
                                dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &stop);
                              }),
                         "the application would not select that text");
      }
      return bool_call(call(c, o, "org.a11y.atspi.Text", "AddSelection",
                            [&](DBusMessageIter& it) {
                              dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &start);
                              dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &stop);
                            }),
                       "the application would not select that text");
    });
  }

  std::expected<void, CallError> replace_text(std::uint64_t element, TextRange range, const std::string& text) override {
    return on_element<void>(element, [&](DBusConnection* c, const Object& o) -> std::expected<void, CallError> {
      if (range.start > range.end || range.end > static_cast<std::size_t>(INT32_MAX) ||
          text.size() > static_cast<std::size_t>(INT32_MAX)) {
        return std::unexpected(CallError{CallFault::Other, "the range lies outside the text"});
      }
      const dbus_int32_t start = static_cast<dbus_int32_t>(range.start), stop = static_cast<dbus_int32_t>(range.end);
      if (stop > start) {
        auto deleted = bool_call(call(c, o, "org.a11y.atspi.EditableText", "DeleteText",
                                      [&](DBusMessageIter& it) {
                                        dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &start);
                                        dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &stop);
                                      }),
                                 "the application would not change its text");
        if (!deleted) return deleted;
      }
      if (text.empty()) return {};
      // The length is in bytes, as the toolkits' editable text takes it.
      return bool_call(call(c, o, "org.a11y.atspi.EditableText", "InsertText",
                            [&](DBusMessageIter& it) {
                              const char* t = text.c_str();
                              const dbus_int32_t length = static_cast<dbus_int32_t>(text.size());
                              dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &start);
                              dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &t);
                              dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &length);
                            }),
                       "the application would not change its text");
    });
  }

  std::expected<std::vector<std::expected<FetchedElement, CallError>>, CallError> children(std::uint64_t element) override {
    return listed(element, false);
  }

  std::expected<std::vector<std::expected<FetchedElement, CallError>>, CallError> children_outline(
      std::uint64_t element) override {
    return listed(element, true);
  }

 private:
  // The element's children, each read in full or in outline.
  std::expected<std::vector<std::expected<FetchedElement, CallError>>, CallError> listed(std::uint64_t element, bool outline) {
    if (element >= objects_.size()) return std::unexpected(CallError{CallFault::Gone, "unknown element"});
    if (known_[element].childless) return std::vector<std::expected<FetchedElement, CallError>>{};
    std::expected<std::vector<std::expected<FetchedElement, CallError>>, CallError> result;
    Owner::get().run([&](std::expected<DBusConnection*, std::string> c) {
      if (!c) {
        result = std::unexpected(CallError{CallFault::Other, c.error()});
        return;
      }
      std::expected<std::vector<Object>, CallError> kids = std::unexpected(CallError{});
      if (known_[element].children) {
        kids = std::move(*known_[element].children);
        known_[element].children.reset();
      } else {
        Batch b(*c, timeout_);
        kids = children_of(b.reply(b.send(objects_[element], kAccessible, "GetChildren")));
      }
      if (!kids) {
        result = std::unexpected(kids.error());
        return;
      }
      const Placement place = known_[element].place;
      auto fetched = outline ? fetch_outline(*c, timeout_, *kids, place) : fetch(*c, timeout_, *kids, place);
      std::vector<std::expected<FetchedElement, CallError>> out;
      for (std::size_t i = 0; i < kids->size(); ++i) {
        if (!fetched[i]) {
          out.emplace_back(std::unexpected(fetched[i].error()));
          continue;
        }
        out.emplace_back(FetchedElement{remember(std::move((*kids)[i]), *fetched[i], place), std::move(fetched[i]->properties)});
      }
      result = std::move(out);
    });
    return result;
  }

 private:
  // Runs `work` with the connection and the element's object on the connection's thread.
  template <typename R>
  std::expected<R, CallError> on_element(std::uint64_t element,
                                         const std::function<std::expected<R, CallError>(DBusConnection*, const Object&)>& work) {
    if (element >= objects_.size()) return std::unexpected(CallError{CallFault::Gone, "unknown element"});
    std::expected<R, CallError> result = std::unexpected(CallError{CallFault::Other, "not run"});
    Owner::get().run([&](std::expected<DBusConnection*, std::string> c) {
      if (!c) {
        result = std::unexpected(CallError{CallFault::Other, c.error()});
        return;
      }
      result = work(*c, objects_[element]);
    });
    return result;
  }

  std::expected<Message, CallError> call(DBusConnection* c, const Object& o, const char* iface, const char* method,
                                         const Args& args = {}) {
    Batch b(c, timeout_);
    auto reply = b.reply(b.send(o, iface, method, args));
    if (!reply && reply.error().fault == CallFault::Other &&
        (reply.error().text.find("nknown method") != std::string::npos ||
         reply.error().text.find("No such interface") != std::string::npos ||
         reply.error().text.find("nknown interface") != std::string::npos ||
         reply.error().text.find("doesn't exist") != std::string::npos)) {
      return std::unexpected(not_supported());
    }
    return reply;
  }

  static std::optional<std::int32_t> int_of(const Message& reply) {
    dbus_int32_t v = 0;
    if (!dbus_message_get_args(reply.m, nullptr, DBUS_TYPE_INT32, &v, DBUS_TYPE_INVALID)) return std::nullopt;
    return v;
  }

  // A call answered with a boolean: false is the application's refusal.
  static std::expected<void, CallError> bool_call(const std::expected<Message, CallError>& reply, const char* refusal) {
    if (!reply) return std::unexpected(reply.error());
    dbus_bool_t ok = FALSE;
    if (!dbus_message_get_args(reply->m, nullptr, DBUS_TYPE_BOOLEAN, &ok, DBUS_TYPE_INVALID) || !ok) {
      return std::unexpected(CallError{CallFault::Other, refusal});
    }
    return {};
  }

  // Properties.Get of one property, as the variant's iterator.
  std::expected<Message, CallError> get_property(DBusConnection* c, const Object& o, const char* iface, const char* name) {
    return call(c, o, "org.freedesktop.DBus.Properties", "Get", [&](DBusMessageIter& it) {
      dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
      dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &name);
    });
  }
  template <typename T, int kType>
  std::expected<T, CallError> basic_property(DBusConnection* c, const Object& o, const char* iface, const char* name) {
    auto reply = get_property(c, o, iface, name);
    if (!reply) return std::unexpected(reply.error());
    DBusMessageIter it, variant;
    if (!dbus_message_iter_init(reply->m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) {
      return std::unexpected(CallError{CallFault::Other, "an answer of another shape"});
    }
    dbus_message_iter_recurse(&it, &variant);
    if (dbus_message_iter_get_arg_type(&variant) != kType) return std::unexpected(CallError{CallFault::Other, "an answer of another shape"});
    T v{};
    dbus_message_iter_get_basic(&variant, &v);
    return v;
  }
  std::expected<double, CallError> double_property(DBusConnection* c, const Object& o, const char* iface, const char* name) {
    return basic_property<double, DBUS_TYPE_DOUBLE>(c, o, iface, name);
  }
  std::expected<std::int32_t, CallError> int_property(DBusConnection* c, const Object& o, const char* iface, const char* name) {
    return basic_property<dbus_int32_t, DBUS_TYPE_INT32>(c, o, iface, name);
  }

  std::expected<void, CallError> set_current_value(DBusConnection* c, const Object& o, double value) {
    auto reply = call(c, o, "org.freedesktop.DBus.Properties", "Set", [&](DBusMessageIter& it) {
      const char* iface = "org.a11y.atspi.Value";
      const char* name = "CurrentValue";
      dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
      dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &name);
      DBusMessageIter variant;
      dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, DBUS_TYPE_DOUBLE_AS_STRING, &variant);
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_DOUBLE, &value);
      dbus_message_iter_close_container(&it, &variant);
    });
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

  static std::string number_text(double v) {
    if (std::nearbyint(v) == v && std::abs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    std::string out = std::to_string(v);
    while (!out.empty() && out.back() == '0') out.pop_back();
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
  }

  std::expected<std::string, CallError> text_of(DBusConnection* c, const Object& o, std::int32_t end) {
    auto reply = call(c, o, "org.a11y.atspi.Text", "GetText", [&](DBusMessageIter& it) {
      dbus_int32_t start = 0;
      dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &start);
      dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &end);
    });
    if (!reply) return std::unexpected(reply.error());
    auto text = atspi_replies::string_of(reply->m);
    if (!text) return std::unexpected(CallError{CallFault::Other, "the text cannot be read"});
    return std::move(*text);
  }

  // DoAction with the first action whose name is among `names` (in their order); with
  // `any_action`, the first action when none is named so.
  std::expected<void, CallError> do_named_action(DBusConnection* c, const Object& o, std::initializer_list<std::string_view> names,
                                                 bool any_action) {
    auto reply = call(c, o, "org.a11y.atspi.Action", "GetActions");
    if (!reply) return std::unexpected(reply.error());
    std::vector<std::string> actions;
    DBusMessageIter it, array;
    if (dbus_message_iter_init(reply->m, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
      dbus_message_iter_recurse(&it, &array);
      while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&array, &entry);
        const char* name = nullptr;
        if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&entry, &name);
        std::string n = name != nullptr ? name : "";
        for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        actions.push_back(std::move(n));
        dbus_message_iter_next(&array);
      }
    }
    std::optional<dbus_int32_t> index;
    for (auto want : names) {
      for (std::size_t i = 0; i < actions.size() && !index; ++i) {
        if (actions[i] == want) index = static_cast<dbus_int32_t>(i);
      }
      if (index) break;
    }
    if (!index && any_action && !actions.empty()) index = 0;
    if (!index) return std::unexpected(not_supported());
    return bool_call(call(c, o, "org.a11y.atspi.Action", "DoAction",
                          [&](DBusMessageIter& i) { dbus_message_iter_append_basic(&i, DBUS_TYPE_INT32, &*index); }),
                     "the application did not carry out the action");
  }

  // The element's parent, through its Selection interface: selects the element there.
  std::expected<void, CallError> select_in_parent(DBusConnection* c, const Object& o) {
    auto parent_reply = get_property(c, o, kAccessible, "Parent");
    if (!parent_reply) return std::unexpected(parent_reply.error());
    Object parent;
    DBusMessageIter it, variant, s;
    if (dbus_message_iter_init(parent_reply->m, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
      dbus_message_iter_recurse(&it, &variant);
      if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_STRUCT) {
        dbus_message_iter_recurse(&variant, &s);
        const char* name = nullptr;
        const char* path = nullptr;
        if (dbus_message_iter_get_arg_type(&s) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&s, &name);
        dbus_message_iter_next(&s);
        if (dbus_message_iter_get_arg_type(&s) == DBUS_TYPE_OBJECT_PATH) dbus_message_iter_get_basic(&s, &path);
        if (name != nullptr && path != nullptr) parent = Object{name, path};
      }
    }
    if (parent.bus.empty()) return std::unexpected(not_supported());
    auto ifaces = strings_of(call(c, parent, kAccessible, "GetInterfaces"));
    if (!has_iface(ifaces, "org.a11y.atspi.Selection")) return std::unexpected(not_supported());
    auto index_reply = call(c, o, kAccessible, "GetIndexInParent");
    if (!index_reply) return std::unexpected(index_reply.error());
    auto index = int_of(*index_reply);
    if (!index || *index < 0) return std::unexpected(not_supported());
    return bool_call(call(c, parent, "org.a11y.atspi.Selection", "SelectChild",
                          [&](DBusMessageIter& i) { dbus_message_iter_append_basic(&i, DBUS_TYPE_INT32, &*index); }),
                     "the application would not select it");
  }

  struct Bar {
    Object object;
    bool vertical = true;
    double min = 0, max = 0, current = 0, step = 0;
  };
  // The scroll bars directly under a scroll pane, with their ranges.
  std::expected<std::vector<Bar>, CallError> scroll_bars(DBusConnection* c, const Object& o) {
    auto role = uint_of(call(c, o, kAccessible, "GetRole"));
    if (role != ATSPI_ROLE_SCROLL_PANE) return std::unexpected(not_supported());
    auto kids = call(c, o, kAccessible, "GetChildren");
    if (!kids) return std::unexpected(kids.error());
    std::vector<Bar> out;
    for (auto& child : objects_of(*kids)) {
      if (uint_of(call(c, child, kAccessible, "GetRole")) != ATSPI_ROLE_SCROLL_BAR) continue;
      Bar bar;
      bar.vertical = !has(states_of(call(c, child, kAccessible, "GetState")).value_or(0), ATSPI_STATE_HORIZONTAL);
      auto min = double_property(c, child, "org.a11y.atspi.Value", "MinimumValue");
      auto max = double_property(c, child, "org.a11y.atspi.Value", "MaximumValue");
      auto current = double_property(c, child, "org.a11y.atspi.Value", "CurrentValue");
      if (!min || !max || !current) continue;
      bar.min = *min, bar.max = *max, bar.current = *current;
      bar.step = double_property(c, child, "org.a11y.atspi.Value", "MinimumIncrement").value_or(0);
      bar.object = std::move(child);
      out.push_back(std::move(bar));
    }
    return out;
  }

  // The application of the window's process, and among its frames the one with the window's
  // title (else the one whose box is nearest the window's frame).
  std::expected<FetchedElement, CallError> find_frame(DBusConnection* c, const WindowFacts& facts) {
    Batch b(c, timeout_);
    auto apps_reply = b.reply(b.send(Object{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"}, kAccessible,
                                     "GetChildren"));
    if (!apps_reply) return std::unexpected(apps_reply.error());
    auto apps = objects_of(*apps_reply);
    Batch owners(c, timeout_);
    std::vector<std::size_t> asked;
    for (const auto& app : apps) {
      asked.push_back(owners.send(Object{"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                                  "GetConnectionUnixProcessID", [&](DBusMessageIter& it) {
                                    const char* name = app.bus.c_str();
                                    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &name);
                                  }));
    }
    std::vector<Object> frames;
    std::vector<bool> window_relative;  // per frame: its application's toolkit measures from the window
    std::vector<bool> all_at_once;      // per frame: its toolkit answers Properties.GetAll
    for (std::size_t i = 0; i < apps.size(); ++i) {
      if (uint_of(owners.reply(asked[i])) != facts.pid) continue;
      Batch k(c, timeout_);
      const auto kids_sent = k.send(apps[i], kAccessible, "GetChildren");
      const auto toolkit_sent = k.send(apps[i], "org.freedesktop.DBus.Properties", "Get", [](DBusMessageIter& it) {
        const char* iface = "org.a11y.atspi.Application";
        const char* name = "ToolkitName";
        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &name);
      });
      const auto version_sent = k.send(apps[i], "org.freedesktop.DBus.Properties", "Get", [](DBusMessageIter& it) {
        const char* iface = "org.a11y.atspi.Application";
        const char* name = "Version";
        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &name);
      });
      auto kids = k.reply(kids_sent);
      const auto toolkit = atspi_replies::string_property_of(message_of(k.reply(toolkit_sent))).value_or("");
      const auto version = atspi_replies::string_property_of(message_of(k.reply(version_sent))).value_or("");
      if (!kids) continue;
      const bool gtk4 = toolkit == "GTK" && version.starts_with("4.");
      // GTK 3 and Chromium (through ATK's bridge) and GTK 4 answer GetAll; others are asked
      // property by property.
      const bool at_once = toolkit == "gtk" || toolkit == "GTK" || toolkit == "Chromium";
      for (auto& o : objects_of(*kids)) {
        frames.push_back(std::move(o));
        window_relative.push_back(gtk4);
        all_at_once.push_back(at_once);
      }
    }
    if (frames.empty()) return std::unexpected(CallError{CallFault::Other, "the window's application has no accessible frame"});
    auto props = fetch(c, timeout_, frames, Placement{}, false);
    std::vector<Placement> places(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (!props[i]) continue;
      auto& fp = props[i]->properties;
      if (window_relative[i]) {
        places[i] = window_placement(fp.bounds, facts);
        if (fp.bounds) {
          fp.bounds = BoxD{fp.bounds->left + places[i].dx, fp.bounds->top + places[i].dy, fp.bounds->right + places[i].dx,
                           fp.bounds->bottom + places[i].dy};
        }
        fp.offscreen = false;  // the frame of a mapped window
      }
      places[i].window = fp.bounds;
      places[i].basics_at_once = all_at_once[i];
    }
    std::optional<std::size_t> best;
    double best_distance = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (!props[i]) continue;
      const auto& fp = props[i]->properties;
      const bool titled = fp.name && *fp.name == facts.title && !facts.title.empty();
      double distance = 1e12;
      if (fp.bounds && facts.frame) {
        distance = std::abs(fp.bounds->left - facts.frame->left) + std::abs(fp.bounds->top - facts.frame->top) +
                   std::abs(fp.bounds->right - facts.frame->right) + std::abs(fp.bounds->bottom - facts.frame->bottom);
      }
      if (titled) distance -= 1e13;
      if (!best || distance < best_distance) {
        best = i;
        best_distance = distance;
      }
    }
    if (!best) return std::unexpected(CallError{CallFault::Other, "the window's frame cannot be read"});
    auto& frame = props[*best]->properties;
    if (!frame.class_name && !facts.class_name.empty()) frame.class_name = facts.class_name;
    const auto ref = remember(frames[*best], *props[*best], places[*best]);
    return FetchedElement{ref, std::move(props[*best]->properties)};
  }

  // The placement of a window whose toolkit measures from the window: its frame's box, sized as
  // the toolkit gives it, sits in the window's own area with the margins the toolkit draws around
  // it (shadows, resize handles) taken as even on opposite sides, since X11 does not say them.
  static Placement window_placement(const std::optional<BoxD>& frame_box, const WindowFacts& facts) {
    Placement out;
    out.showing_offered = false;
    out.doubled_button_names = true;
    out.label_menu_actions = true;
    const auto area = facts.client ? facts.client : facts.frame;
    if (!area) return out;
    out.dx = area->left, out.dy = area->top;
    if (frame_box) {
      const double spare_x = (area->right - area->left) - (frame_box->right - frame_box->left);
      const double spare_y = (area->bottom - area->top) - (frame_box->bottom - frame_box->top);
      out.dx += std::max(0.0, std::floor(spare_x / 2)) - frame_box->left;
      out.dy += std::max(0.0, std::floor(spare_y / 2)) - frame_box->top;
    }
    return out;
  }

  struct Known {
    bool childless = false;
    std::optional<std::expected<std::vector<Object>, CallError>> children;  // read ahead
    Placement place;  // of the window it belongs to
  };
  std::uint64_t remember(Object o, Fetched& f, const Placement& place) {
    objects_.push_back(std::move(o));
    known_.push_back(Known{f.childless, std::move(f.children), place});
    return objects_.size() - 1;
  }

  Desktop& desktop_;
  int timeout_;
  // Used on the connection's thread only.
  std::vector<Object> objects_;
  std::vector<Known> known_;
};

// On the connection's thread: org.a11y.Status IsEnabled on the session bus, set when it is not.
void announce_accessibility() {
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (session == nullptr || *session == '\0') return;
  std::string why;
  DBusConnection* s = connect(session, why);
  if (s == nullptr) return;
  const Object bus{"org.a11y.Bus", "/org/a11y/bus"};
  const char* iface = "org.a11y.Status";
  const char* property = "IsEnabled";
  Batch get(s, 2000);
  auto current = get.reply(get.send(bus, "org.freedesktop.DBus.Properties", "Get", [&](DBusMessageIter& it) {
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &property);
  }));
  if (current && atspi_replies::bool_of(current->m) != true) {
    Batch set(s, 2000);
    (void)set.reply(set.send(bus, "org.freedesktop.DBus.Properties", "Set", [&](DBusMessageIter& it) {
      dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
      dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &property);
      DBusMessageIter variant;
      dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "b", &variant);
      dbus_bool_t on = TRUE;
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &on);
      dbus_message_iter_close_container(&it, &variant);
    }));
  }
  close_connection(s);
}

class AtspiAccessibility final : public Accessibility {
 public:
  explicit AtspiAccessibility(Desktop& desktop) : desktop_(desktop) {}
  std::expected<std::unique_ptr<AccessibilityReader>, std::string> open_reader(std::chrono::milliseconds call_time) override {
    std::optional<std::string> failure;
    Owner::get().run([&](std::expected<DBusConnection*, std::string> c) {
      if (!c) failure = c.error();
    });
    if (failure) return std::unexpected(*failure);
    const auto ms = std::clamp<std::int64_t>(call_time.count(), 1, 1 << 30);
    return std::make_unique<AtspiReader>(desktop_, static_cast<int>(ms));
  }

  void request_accessibility() override {
    static std::atomic<bool> asked{false};
    if (asked.exchange(true)) return;
    Owner::get().run([](std::expected<DBusConnection*, std::string>) { announce_accessibility(); });
  }

 private:
  Desktop& desktop_;
};

}  // namespace

std::shared_ptr<Accessibility> atspi_accessibility(Desktop& desktop) { return std::make_shared<AtspiAccessibility>(desktop); }

}  // namespace platform::desktop
