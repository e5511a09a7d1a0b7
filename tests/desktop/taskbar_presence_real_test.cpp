// The taskbar button on a real X11 desktop (Xvfb with openbox): the window is listed by the window
// manager under "Korvel", an activation by a pager (a _NET_ACTIVE_WINDOW request) opens the tray
// panel at the pointer once the quiet start has passed, attention sets the window's urgency and
// puts the red badge on its icon, and a close request from the taskbar (_NET_CLOSE_WINDOW) ends
// the program's run with code 0 while the window stays.
#include <unistd.h>
#include <xcb/xcb.h>

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "app_lib/windows_taskbar_presence.hpp"
#include "base/async/clock.hpp"
#include "peers/wait.hpp"
#include "platform/desktop/xcb_reply.hpp"
#include "session.hpp"

namespace taskbar_presence_real_test {

using platform::desktop::Reply;
using namespace std::chrono_literals;

// A pager's connection to the session's display.
class Pager {
 public:
  explicit Pager(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~Pager() { xcb_disconnect(c_); }
  bool ok() const { return xcb_connection_has_error(c_) == 0; }

  xcb_atom_t atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(strlen(name)), name), nullptr));
    return r ? r->atom : XCB_NONE;
  }
  std::vector<xcb_window_t> client_list() {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, root_, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 1024), nullptr));
    if (!r) return {};
    auto* w = static_cast<xcb_window_t*>(xcb_get_property_value(r.get()));
    return {w, w + xcb_get_property_value_length(r.get()) / 4};
  }
  std::string name(xcb_window_t w) {
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, atom("_NET_WM_NAME"), XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr));
    if (!r) return {};
    return {static_cast<const char*>(xcb_get_property_value(r.get())),
            static_cast<std::size_t>(xcb_get_property_value_length(r.get()))};
  }
  std::optional<xcb_window_t> find(const std::string& title) {
    for (auto w : client_list())
      if (name(w) == title) return w;
    return std::nullopt;
  }
  std::uint32_t hint_flags(xcb_window_t w) {
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9), nullptr));
    if (!r || xcb_get_property_value_length(r.get()) < 4) return 0;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
  }
  std::optional<std::uint32_t> cardinal(xcb_window_t w, const char* name) {
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, atom(name), XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (!r || xcb_get_property_value_length(r.get()) < 4) return std::nullopt;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
  }
  // The pixel (x, y) of the window's icon of that width, when it has one.
  std::optional<std::uint32_t> icon_pixel(xcb_window_t w, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, w, atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, 0, 2 + width * width), nullptr));
    if (!r || xcb_get_property_value_length(r.get()) < int(4 * (2 + width * width))) return std::nullopt;
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    if (v[0] != width || v[1] != width) return std::nullopt;
    return v[2 + y * width + x];
  }
  // A root-window request as pagers send them (source 2: a pager).
  void request(xcb_window_t w, const char* type, std::uint32_t first, std::uint32_t second = 0) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = w;
    e.type = atom(type);
    e.data.data32[0] = first;
    e.data.data32[1] = second;
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
    xcb_flush(c_);
  }
  void focus_root() {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_CURRENT_TIME);
    xcb_flush(c_);
  }
  void pointer_to(std::int16_t x, std::int16_t y) {
    xcb_warp_pointer(c_, XCB_NONE, root_, 0, 0, 0, 0, x, y);
    xcb_flush(c_);
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
};

TEST(RealTaskbarPresence, ListedActivatedUrgentAndClosed) {
  auto session = desktop_session::Session::start("1280x800x24");
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  auto& s = **session;
  s.enter();
  Pager pager(s.display());
  ASSERT_TRUE(pager.ok());

  shell::Context context;
  context.config.identifier = "example.test.desktop";
  shell::App app(context);
  app.set_displays({shell::Display{1, "one", {0, 0, 1280, 800}, {0, 0, 1280, 760}, 1.0, true}});
  shell::WindowOptions overlay;
  overlay.label = "display-1";
  overlay.position = {0, 0};
  overlay.size = {1280, 760};
  ASSERT_TRUE(app.create_window(overlay));
  std::mutex mutex;
  std::vector<nlohmann::json> panels;
  app.listen("tray-panel-open", [&](const shell::Event& e) {
    std::lock_guard lock(mutex);
    panels.push_back(e.json());
  });
  const auto opened = [&] {
    std::lock_guard lock(mutex);
    return panels.size();
  };

  base::async::ManualClock clock;
  ASSERT_TRUE(app_lib::windows_taskbar_presence::spawn_once(app, &clock));
  std::optional<xcb_window_t> button;
  peers::wait_until([&] { return (button = pager.find("Korvel")).has_value(); }, "the window manager to list the button");
  EXPECT_EQ(pager.cardinal(*button, "_NET_WM_PID"), static_cast<std::uint32_t>(::getpid()));

  // Within the quiet start an activation opens nothing.
  pager.pointer_to(640, 400);
  pager.focus_root();
  pager.request(*button, "_NET_ACTIVE_WINDOW", 2);
  pager.focus_root();
  clock.advance(2s);
  pager.request(*button, "_NET_ACTIVE_WINDOW", 2);
  peers::wait_until([&] { return opened() >= 1; }, "the tray panel to open after an activation");
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(panels.size(), 1u) << "an activation in the quiet start opened the panel";
    // No button list on this desktop: a 40-pixel box around the pointer.
    EXPECT_EQ(panels[0]["x"], 600.0);
    EXPECT_EQ(panels[0]["y"], 380.0);
    EXPECT_EQ(panels[0]["width"], 80.0);
  }

  using State = app_lib::lib::TrayVisualState;
  app_lib::windows_taskbar_presence::forward_to_taskbar(app, State::Attention, "Korvel — needs you");
  peers::wait_until([&] { return (pager.hint_flags(*button) & 256) != 0; }, "the urgency hint");
  // The button's picture: the dark tile with the red badge at the mark's lower right.
  peers::wait_until([&] { return pager.icon_pixel(*button, 48, 30, 30) == 0xFFFF453Au; }, "the attention badge");
  EXPECT_EQ(pager.icon_pixel(*button, 48, 0, 0), 0xFF1C1C1Eu);
  app_lib::windows_taskbar_presence::forward_to_taskbar(app, State::Idle, "Korvel");
  peers::wait_until([&] { return (pager.hint_flags(*button) & 256) == 0; }, "the urgency hint to clear");
  peers::wait_until([&] { return pager.icon_pixel(*button, 48, 30, 30) != 0xFFFF453Au; }, "the badge to go");

  // Closing it from the taskbar ends the run with code 0; the window stays.
  auto run = std::async(std::launch::async, [&] { return app.run(); });
  pager.request(*button, "_NET_CLOSE_WINDOW", XCB_CURRENT_TIME, 2);
  ASSERT_EQ(run.wait_for(peers::kWaitTimeout), std::future_status::ready) << "the close request did not end the run";
  EXPECT_EQ(run.get(), 0);
  EXPECT_TRUE(pager.find("Korvel"));
}

}  // namespace taskbar_presence_real_test
