#include "platform/desktop/x11.hpp"

#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/xfixes.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/text/utf8.hpp"
#include "platform/desktop/accessibility_tree.hpp"
#include "platform/desktop/capture_x11.hpp"
#include "platform/desktop/x11_clipboard.hpp"
#include "platform/desktop/x11_input.hpp"
#include "platform/desktop/x11_properties.hpp"
#include "platform/desktop/xcb_reply.hpp"

namespace platform::desktop {

namespace {

constexpr std::array kAtomNames = {
    "_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_ACTIVE_WINDOW", "_NET_WM_PID", "_NET_WM_NAME",
    "UTF8_STRING", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_DESKTOP", "_NET_CURRENT_DESKTOP",
    "_NET_FRAME_EXTENTS", "WM_STATE", "WM_CHANGE_STATE", "_NET_MOVERESIZE_WINDOW", "_NET_WORKAREA",
    "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ",
};
enum Atom : std::size_t {
  kClientListStacking, kClientList, kActiveWindow, kWmPid, kWmName, kUtf8String, kWmState, kStateHidden,
  kStateSkipTaskbar, kWindowType, kTypeDesktop, kTypeDock, kTypeNormal, kTypeDialog, kWmDesktop,
  kCurrentDesktop, kFrameExtents, kIcccmWmState, kWmChangeState, kMoveResize, kWorkArea,
  kStateMaxVert, kStateMaxHorz, kAtomCount
};
static_assert(kAtomNames.size() == kAtomCount);

std::string_view value_of(const xcb_get_property_reply_t* reply) {
  return {static_cast<const char*>(xcb_get_property_value(reply)),
          static_cast<std::size_t>(xcb_get_property_value_length(reply))};
}

// The value of a property reply as 32-bit items.
std::vector<std::uint32_t> cardinals(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr) return {};
  return x11_properties::cardinals(reply->format, value_of(reply));
}

std::string bytes_of(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr) return {};
  return std::string(x11_properties::bytes(reply->format, value_of(reply)));
}

using x11_properties::latin1_to_utf8;

class X11Desktop final : public Desktop {
 public:
  X11Desktop(xcb_connection_t* connection, xcb_window_t root, std::array<xcb_atom_t, kAtomCount> atoms,
             bool randr, bool screensaver, bool xtest, std::string display)
      : c_(connection), root_(root), atoms_(atoms), randr_(randr), screensaver_(screensaver), xtest_(xtest),
        display_(std::move(display)), capture_(std::make_unique<X11Capture>(connection, root)),
        input_(std::make_unique<X11Input>(connection, root)) {}
  ~X11Desktop() override {
    clipboard_.reset();
    capture_.reset();
    input_.reset();
    xcb_disconnect(c_);
  }

  std::size_t send_input(std::span<const InputEvent> events) override {
    if (!xtest_) return 0;
    const auto accepted = input_->send(events);
    if (accepted > 0) note_injected_input();
    return accepted;
  }
  std::optional<std::vector<std::uint32_t>> held_keys() override { return input_->held_keys(); }
  std::optional<LayoutKey> layout_key_for_char(char32_t character) override {
    return input_->layout_key_for_char(character);
  }
  std::vector<std::string> keyboard_layout_names() override { return input_->layout_names(); }

  std::expected<std::uint64_t, std::string> clipboard_sequence() override {
    auto* c = clipboard();
    if (c == nullptr) return std::unexpected(clipboard_failure_);
    return c->sequence();
  }
  std::expected<std::vector<ClipboardItem>, std::string> clipboard_items() override {
    auto* c = clipboard();
    if (c == nullptr) return std::unexpected(clipboard_failure_);
    return c->items();
  }
  std::expected<std::string, std::string> clipboard_text() override {
    auto* c = clipboard();
    if (c == nullptr) return std::unexpected(clipboard_failure_);
    return c->text();
  }
  std::expected<std::uint64_t, std::string> set_clipboard(std::vector<ClipboardItem> items) override {
    auto* c = clipboard();
    if (c == nullptr) return std::unexpected(clipboard_failure_);
    return c->set(std::move(items));
  }

  std::expected<ScreenPixels, std::string> grab_pixels(Rect area) override { return capture_->grab(area); }

  // A screen locker runs as the screen saver: while it is on, the user's session is not shown.
  bool input_desktop_available() override {
    if (!screensaver_) return true;
    Reply<xcb_screensaver_query_info_reply_t> info(
        xcb_screensaver_query_info_reply(c_, xcb_screensaver_query_info(c_, root_), nullptr));
    return !info || info->state != XCB_SCREENSAVER_STATE_ON;
  }

  std::expected<std::vector<WindowHandle>, std::string> top_level_windows() override {
    auto stacking = root_property(atoms_[kClientListStacking], XCB_ATOM_WINDOW, 1 << 16);
    auto list = cardinals(stacking.get());
    if (!stacking || stacking->type == XCB_NONE) {
      auto plain = root_property(atoms_[kClientList], XCB_ATOM_WINDOW, 1 << 16);
      if (!plain || plain->type == XCB_NONE) {
        if (xcb_connection_has_error(c_)) return std::unexpected(std::string("the X display connection was lost"));
        return std::unexpected(std::string("the window manager publishes no window list (no EWMH window manager is running)"));
      }
      list = cardinals(plain.get());
    }
    // The stacking list runs bottom to top.
    return std::vector<WindowHandle>(list.rbegin(), list.rend());
  }

  std::vector<std::optional<WindowFacts>> window_facts(std::span<const WindowHandle> windows) override {
    struct Cookies {
      xcb_get_window_attributes_cookie_t attributes;
      xcb_get_geometry_cookie_t geometry;
      xcb_translate_coordinates_cookie_t origin;
      xcb_get_property_cookie_t pid, net_name, name, state, type, transient, wm_class, desktop, extents, wm_state;
    };
    auto current = root_property(atoms_[kCurrentDesktop], XCB_ATOM_CARDINAL, 1);
    std::optional<std::uint32_t> current_desktop;
    if (auto v = cardinals(current.get()); !v.empty()) current_desktop = v[0];
    std::vector<Cookies> cookies;
    cookies.reserve(windows.size());
    for (auto handle : windows) {
      auto w = static_cast<xcb_window_t>(handle);
      auto prop = [&](xcb_atom_t atom, xcb_atom_t type, std::uint32_t length) {
        return xcb_get_property(c_, 0, w, atom, type, 0, length);
      };
      cookies.push_back(Cookies{
          xcb_get_window_attributes(c_, w), xcb_get_geometry(c_, w), xcb_translate_coordinates(c_, w, root_, 0, 0),
          prop(atoms_[kWmPid], XCB_ATOM_CARDINAL, 1), prop(atoms_[kWmName], atoms_[kUtf8String], 1024),
          prop(XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 1024), prop(atoms_[kWmState], XCB_ATOM_ATOM, 64),
          prop(atoms_[kWindowType], XCB_ATOM_ATOM, 64), prop(XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1),
          prop(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256), prop(atoms_[kWmDesktop], XCB_ATOM_CARDINAL, 1),
          prop(atoms_[kFrameExtents], XCB_ATOM_CARDINAL, 4), prop(atoms_[kIcccmWmState], atoms_[kIcccmWmState], 2)});
    }
    std::vector<std::optional<WindowFacts>> out;
    out.reserve(windows.size());
    for (auto& k : cookies) {
      Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c_, k.attributes, nullptr));
      Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c_, k.geometry, nullptr));
      Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(c_, k.origin, nullptr));
      auto reply = [&](xcb_get_property_cookie_t cookie) {
        return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(c_, cookie, nullptr));
      };
      auto pid = reply(k.pid), net_name = reply(k.net_name), name = reply(k.name), state = reply(k.state),
           type = reply(k.type), transient = reply(k.transient), wm_class = reply(k.wm_class),
           desktop = reply(k.desktop), extents = reply(k.extents), wm_state = reply(k.wm_state);
      if (!attributes) {
        out.emplace_back();
        continue;
      }
      WindowFacts f;
      if (auto v = cardinals(pid.get()); !v.empty()) f.pid = v[0];
      auto states = cardinals(state.get());
      auto has_state = [&](Atom a) { return std::ranges::find(states, atoms_[a]) != states.end(); };
      auto icccm = cardinals(wm_state.get());
      f.iconic = has_state(kStateHidden) || (!icccm.empty() && icccm[0] == 3);
      f.visible = attributes->map_state == XCB_MAP_STATE_VIEWABLE || f.iconic;
      auto types = cardinals(type.get());
      for (auto t : types) {
        if (t == atoms_[kTypeDesktop] || t == atoms_[kTypeDock]) f.shell = true;
      }
      if (!types.empty() && types[0] != atoms_[kTypeNormal] && types[0] != atoms_[kTypeDialog] && !f.shell) {
        f.tool_window = true;
      }
      if (has_state(kStateSkipTaskbar)) f.tool_window = true;
      if (auto v = cardinals(transient.get()); !v.empty() && v[0] != XCB_NONE) {
        f.owned = true;
        f.owner = v[0];
        // A transient window without a type is a dialog (EWMH).
        f.dialog = types.empty() || types[0] == atoms_[kTypeDialog] || types[0] == atoms_[kTypeNormal];
      }
      f.class_name = x11_properties::class_name(bytes_of(wm_class.get()));
      if (auto v = cardinals(desktop.get()); !v.empty() && current_desktop) {
        f.cloaked = v[0] != 0xFFFFFFFF && v[0] != *current_desktop;
      } else {
        f.cloaked = false;
      }
      if (net_name && net_name->type == atoms_[kUtf8String]) {
        f.title = base::text::decode_utf8_lossy(bytes_of(net_name.get()));
      } else if (name && name->type == XCB_ATOM_STRING) {
        f.title = latin1_to_utf8(bytes_of(name.get()));
      } else if (name) {
        f.title = base::text::decode_utf8_lossy(bytes_of(name.get()));
      }
      if (geometry && origin) {
        const Rect r = x11_properties::frame_with_extents(origin->dst_x, origin->dst_y, geometry->width,
                                                          geometry->height, cardinals(extents.get()));
        f.frame = r;
        const std::int32_t x = origin->dst_x, y = origin->dst_y;
        f.client = Rect{x, y, x + geometry->width, y + geometry->height};
        if (f.iconic) f.restored = r;
      }
      if (f.pid != 0 && !f.class_name.empty()) {
        std::lock_guard lock(names_mutex_);
        if (app_names_.size() >= 4096) app_names_.clear();  // processes come and go over a long run
        app_names_[f.pid] = f.class_name;
      }
      out.emplace_back(std::move(f));
    }
    return out;
  }

  // The root's children that no window manager manages (override-redirect) and that are on
  // screen, topmost first, when their _NET_WM_PID is this process: unmapping one and mapping it
  // again moves and focuses nothing.
  std::expected<std::vector<WindowHandle>, std::string> own_capture_windows() override {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
    if (!tree) return std::unexpected(std::string("the X server did not list the root window's children"));
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<std::pair<xcb_get_window_attributes_cookie_t, xcb_get_property_cookie_t>> cookies;
    cookies.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      cookies.emplace_back(xcb_get_window_attributes(c_, children[i]),
                           xcb_get_property(c_, 0, children[i], atoms_[kWmPid], XCB_ATOM_CARDINAL, 0, 1));
    }
    const auto own = static_cast<std::uint32_t>(::getpid());
    std::vector<WindowHandle> out;
    for (int i = count - 1; i >= 0; --i) {  // the tree lists children bottom to top
      Reply<xcb_get_window_attributes_reply_t> attributes(
          xcb_get_window_attributes_reply(c_, cookies[static_cast<std::size_t>(i)].first, nullptr));
      Reply<xcb_get_property_reply_t> pid(xcb_get_property_reply(c_, cookies[static_cast<std::size_t>(i)].second, nullptr));
      auto v = cardinals(pid.get());
      if (!attributes || !attributes->override_redirect || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      if (v.empty() || v[0] != own) continue;
      out.push_back(children[i]);
    }
    return out;
  }

  std::expected<void, std::string> hide_for_capture(WindowHandle window) override {
    auto cookie = xcb_unmap_window_checked(c_, static_cast<xcb_window_t>(window));
    if (Reply<xcb_generic_error_t> error(xcb_request_check(c_, cookie)); error)
      return std::unexpected("X error " + std::to_string(error->error_code));
    return {};
  }

  std::expected<void, std::string> show_after_capture(WindowHandle window) override {
    auto cookie = xcb_map_window_checked(c_, static_cast<xcb_window_t>(window));
    if (Reply<xcb_generic_error_t> error(xcb_request_check(c_, cookie)); error)
      return std::unexpected("X error " + std::to_string(error->error_code));
    return {};
  }

  // The windows below have been sent their expose events once the server has answered a round
  // trip; two frames (at 60 Hz) give them the time to draw.
  void await_repaint() override {
    Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    sleep_for(std::chrono::milliseconds(34));
  }

  bool window_exists(WindowHandle window) override {
    Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        c_, xcb_get_window_attributes(c_, static_cast<xcb_window_t>(window)), nullptr));
    return attributes != nullptr;
  }

  std::expected<std::string, std::string> process_image_path(std::uint32_t pid) override {
    return proc_image_path(pid);
  }

  std::optional<std::string> process_app_name(std::uint32_t pid) override {
    {
      std::lock_guard lock(names_mutex_);
      if (auto it = app_names_.find(pid); it != app_names_.end()) return it->second;
    }
    auto path = proc_image_path(pid);
    if (!path) return std::nullopt;
    auto stem = std::filesystem::path(*path).stem().string();
    if (stem.empty()) return std::nullopt;
    return stem;
  }

  std::optional<WindowHandle> foreground_window() override {
    auto active = root_property(atoms_[kActiveWindow], XCB_ATOM_WINDOW, 1);
    auto v = cardinals(active.get());
    if (v.empty() || v[0] == XCB_NONE) return std::nullopt;
    return v[0];
  }

  bool request_foreground(WindowHandle window) override {
    if (!window_exists(window)) return false;
    auto current = foreground_window().value_or(XCB_NONE);
    // Source 2: a pager or a tool acting for the user, which window managers obey.
    send_to_root(static_cast<xcb_window_t>(window), atoms_[kActiveWindow],
                 {2, XCB_CURRENT_TIME, static_cast<std::uint32_t>(current), 0, 0});
    return xcb_flush(c_) > 0;
  }

  bool minimize(WindowHandle window) override {
    if (!window_exists(window)) return false;
    send_to_root(static_cast<xcb_window_t>(window), atoms_[kWmChangeState], {3, 0, 0, 0, 0});  // IconicState
    return xcb_flush(c_) > 0;
  }

  bool restore(WindowHandle window) override {
    if (!window_exists(window)) return false;
    xcb_map_window(c_, static_cast<xcb_window_t>(window));
    return xcb_flush(c_) > 0;
  }

  bool move(WindowHandle window, Point top_left) override {
    if (!window_exists(window)) return false;
    // North-west gravity: the position is the frame's outer top-left corner. Flags: x and y given;
    // source 2 (a tool acting for the user).
    const std::uint32_t flags = 1u | (1u << 8) | (1u << 9) | (2u << 12);
    send_to_root(static_cast<xcb_window_t>(window), atoms_[kMoveResize],
                 {flags, static_cast<std::uint32_t>(top_left.x), static_cast<std::uint32_t>(top_left.y), 0, 0});
    return xcb_flush(c_) > 0;
  }

  bool set_frame(WindowHandle window, Rect frame) override {
    if (!window_exists(window) || frame.empty()) return false;
    // _NET_MOVERESIZE_WINDOW places the frame's outer corner (north-west gravity) but sizes the
    // client: the decorations (_NET_FRAME_EXTENTS: left, right, top, bottom) come off the size.
    auto w = static_cast<xcb_window_t>(window);
    Reply<xcb_get_property_reply_t> extents(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, atoms_[kFrameExtents], XCB_ATOM_CARDINAL, 0, 4), nullptr));
    auto e = cardinals(extents.get());
    const std::int64_t left = e.size() == 4 ? e[0] : 0, right = e.size() == 4 ? e[1] : 0;
    const std::int64_t top = e.size() == 4 ? e[2] : 0, bottom = e.size() == 4 ? e[3] : 0;
    const std::int64_t width = std::max<std::int64_t>(1, std::int64_t(frame.right) - frame.left - left - right);
    const std::int64_t height = std::max<std::int64_t>(1, std::int64_t(frame.bottom) - frame.top - top - bottom);
    // A maximised window keeps its size: take the maximised states off first.
    send_to_root(w, atoms_[kWmState], {0, atoms_[kStateMaxVert], atoms_[kStateMaxHorz], 2, 0});
    const std::uint32_t flags = 1u | (0xFu << 8) | (2u << 12);
    send_to_root(w, atoms_[kMoveResize],
                 {flags, static_cast<std::uint32_t>(frame.left), static_cast<std::uint32_t>(frame.top),
                  static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)});
    return xcb_flush(c_) > 0;
  }

  std::vector<Monitor> monitors() override {
    std::vector<Monitor> out;
    auto work = root_property(atoms_[kWorkArea], XCB_ATOM_CARDINAL, 4 * 64);
    auto current = root_property(atoms_[kCurrentDesktop], XCB_ATOM_CARDINAL, 1);
    const std::optional<Rect> work_area = x11_properties::work_area(cardinals(work.get()), cardinals(current.get()));
    auto with_work_area = [&](Monitor m) {
      m.work_area = m.frame;
      if (work_area) {
        Rect r{std::max(m.frame.left, work_area->left), std::max(m.frame.top, work_area->top),
               std::min(m.frame.right, work_area->right), std::min(m.frame.bottom, work_area->bottom)};
        if (!r.empty()) m.work_area = r;
      }
      return m;
    };
    if (randr_) {
      Reply<xcb_randr_get_monitors_reply_t> reply(
          xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root_, 1), nullptr));
      if (reply) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
          const auto* info = it.data;
          Monitor m;
          m.device_name = atom_name(info->name);
          m.id = display_id_for_name(m.device_name);
          m.primary = info->primary != 0;
          m.frame = Rect{info->x, info->y, info->x + info->width, info->y + info->height};
          out.push_back(with_work_area(std::move(m)));
        }
      }
    }
    if (out.empty()) {
      Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr));
      if (!geometry) return out;
      Monitor m;
      m.device_name = "screen";
      m.id = display_id_for_name(m.device_name);
      m.primary = true;
      m.frame = Rect{0, 0, geometry->width, geometry->height};
      out.push_back(with_work_area(std::move(m)));
    }
    if (std::ranges::none_of(out, &Monitor::primary)) out.front().primary = true;
    return out;
  }

  std::optional<Point> cursor_position() override {
    Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr));
    if (!reply) return std::nullopt;
    return Point{reply->root_x, reply->root_y};
  }

  std::optional<bool> primary_button_down() override {
    Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr));
    if (!reply) return std::nullopt;
    return (reply->mask & XCB_BUTTON_MASK_1) != 0;
  }

  // XFixes hands out the pointer's ARGB picture (one 32-bit value per pixel, alpha on top), which
  // is blue, green, red, alpha in memory on this little-endian host.
  std::optional<CursorImage> cursor_image() override {
    if (!xfixes_ready()) return std::nullopt;
    Reply<xcb_xfixes_get_cursor_image_reply_t> reply(
        xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr));
    if (!reply || reply->width == 0 || reply->height == 0) return std::nullopt;
    const auto count = static_cast<std::size_t>(reply->width) * reply->height;
    if (static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(reply.get())) < count) return std::nullopt;
    const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    CursorImage image;
    image.width = reply->width;
    image.height = reply->height;
    image.hot_x = reply->xhot;
    image.hot_y = reply->yhot;
    image.pixels.resize(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t v = argb[i];
      image.pixels[i * 4] = static_cast<std::uint8_t>(v);
      image.pixels[i * 4 + 1] = static_cast<std::uint8_t>(v >> 8);
      image.pixels[i * 4 + 2] = static_cast<std::uint8_t>(v >> 16);
      image.pixels[i * 4 + 3] = static_cast<std::uint8_t>(v >> 24);
    }
    return image;
  }

  bool move_pointer(Point point) override {
    if (!xtest_) return false;
    auto cookie = xcb_test_fake_input_checked(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                                              static_cast<std::int16_t>(point.x), static_cast<std::int16_t>(point.y), 0);
    Reply<xcb_generic_error_t> error(xcb_request_check(c_, cookie));
    if (error) return false;
    note_injected_input();
    return true;
  }

  InputActivity input_activity() override {
    InputActivity activity;
    if (!screensaver_) return activity;
    Reply<xcb_screensaver_query_info_reply_t> info(
        xcb_screensaver_query_info_reply(c_, xcb_screensaver_query_info(c_, root_), nullptr));
    if (info) activity.since_any_input = std::chrono::milliseconds(info->ms_since_user_input);
    return activity;
  }

  std::shared_ptr<Accessibility> accessibility() override {
    std::call_once(accessibility_once_, [this] { accessibility_ = atspi_accessibility(*this); });
    return accessibility_;
  }
  std::expected<std::unique_ptr<Element>, std::pair<FocusError, std::string>> focused_element() override {
    std::optional<std::uint32_t> pid;
    std::optional<std::string> title;
    if (auto front = foreground_window()) {
      if (auto facts = Desktop::window_facts(*front); facts && facts->pid != 0) {
        pid = facts->pid;
        if (!facts->title.empty()) title = facts->title;
      }
    }
    return atspi_focused_element(pid, std::move(title));
  }

 private:
  // The clipboard's own connection and thread, opened on first use.
  X11Clipboard* clipboard() {
    std::call_once(clipboard_once_, [this] {
      auto opened = X11Clipboard::open(display_);
      if (opened) {
        clipboard_ = std::move(*opened);
      } else {
        clipboard_failure_ = opened.error();
      }
    });
    return clipboard_.get();
  }

  // XFixes answers a connection only after it was told the client's version.
  bool xfixes_ready() {
    std::call_once(xfixes_once_, [this] {
      const auto* data = xcb_get_extension_data(c_, &xcb_xfixes_id);
      if (data == nullptr || !data->present) return;
      Reply<xcb_xfixes_query_version_reply_t> version(
          xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
      xfixes_ = version != nullptr;
    });
    return xfixes_;
  }

  std::once_flag xfixes_once_;
  bool xfixes_ = false;
  std::once_flag clipboard_once_;
  std::unique_ptr<X11Clipboard> clipboard_;
  std::string clipboard_failure_;
  std::once_flag accessibility_once_;
  std::shared_ptr<Accessibility> accessibility_;
  Reply<xcb_get_property_reply_t> root_property(xcb_atom_t atom, xcb_atom_t type, std::uint32_t length) {
    return Reply<xcb_get_property_reply_t>(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, root_, atom, type, 0, length), nullptr));
  }

  void send_to_root(xcb_window_t window, xcb_atom_t type, std::array<std::uint32_t, 5> data) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    for (std::size_t i = 0; i < data.size(); ++i) event.data.data32[i] = data[i];
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
  }

  std::string atom_name(xcb_atom_t atom) {
    Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr));
    if (!reply) return {};
    return std::string(xcb_get_atom_name_name(reply.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  std::array<xcb_atom_t, kAtomCount> atoms_;
  bool randr_, screensaver_, xtest_;
  std::string display_;
  std::mutex names_mutex_;
  std::map<std::uint32_t, std::string> app_names_;
  std::unique_ptr<X11Capture> capture_;
  std::unique_ptr<X11Input> input_;
};

bool has_extension(xcb_connection_t* c, xcb_extension_t* extension) {
  const auto* data = xcb_get_extension_data(c, extension);
  return data != nullptr && data->present;
}

}  // namespace

std::expected<std::shared_ptr<Desktop>, std::string> open_x11(const std::string& display) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen_number);
  if (int error = xcb_connection_has_error(c); error != 0) {
    xcb_disconnect(c);
    return std::unexpected("could not open the X display " + display + " (error " + std::to_string(error) + ")");
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return std::unexpected("the X display " + display + " has no screen " + std::to_string(screen_number));
  }
  xcb_window_t root = it.data->root;
  std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies;
  for (std::size_t i = 0; i < kAtomCount; ++i) {
    cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
  }
  std::array<xcb_atom_t, kAtomCount> atoms{};
  for (std::size_t i = 0; i < kAtomCount; ++i) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookies[i], nullptr));
    atoms[i] = reply ? reply->atom : XCB_NONE;
  }
  bool randr = has_extension(c, &xcb_randr_id);
  if (randr) {
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    randr = version && (version->major_version > 1 || version->minor_version >= 5);
  }
  bool screensaver = has_extension(c, &xcb_screensaver_id);
  bool xtest = has_extension(c, &xcb_test_id);
  return std::make_shared<X11Desktop>(c, root, atoms, randr, screensaver, xtest, display);
}

}  // namespace platform::desktop
