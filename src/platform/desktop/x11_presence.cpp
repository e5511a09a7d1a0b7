#include "platform/desktop/x11_presence.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <xcb/xcb.h>

#include "platform/desktop/xcb_reply.hpp"

namespace platform::desktop {
namespace {

enum Atom { kProtocols, kDelete, kName, kUtf8, kOpacity, kUserTime, kIcon, kPid, kCount };
constexpr const char* kNames[kCount] = {"WM_PROTOCOLS",      "WM_DELETE_WINDOW", "_NET_WM_NAME",
                                        "UTF8_STRING",       "_NET_WM_WINDOW_OPACITY", "_NET_WM_USER_TIME",
                                        "_NET_WM_ICON",      "_NET_WM_PID"};
// ICCCM WM_HINTS: flags, input, initial state, icon pixmap, icon window, icon x, y, icon mask,
// window group.
constexpr std::uint32_t kInputHint = 1;
constexpr std::uint32_t kUrgencyHint = 256;

}  // namespace

struct X11Presence::Impl {
  Impl(xcb_connection_t* c, xcb_window_t window, std::array<xcb_atom_t, kCount> atoms, PresenceHandlers handlers)
      : c_(c), window_(window), atoms_(atoms), handlers_(std::move(handlers)), wake_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Impl() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    xcb_destroy_window(c_, window_);
    xcb_flush(c_);
    xcb_disconnect(c_);
    ::close(wake_);
  }

  void set_attention(bool urgent) {
    {
      std::lock_guard lock(mutex_);
      urgent_ = urgent;
      hints_changed_ = true;
    }
    wake();
  }

  void set_icon(std::vector<std::uint32_t> property) {
    {
      std::lock_guard lock(mutex_);
      icon_ = std::move(property);
    }
    wake();
  }

  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void loop() {
    pthread_setname_np(pthread_self(), "taskbar-presence");
    const int fd = xcb_get_file_descriptor(c_);
    while (true) {
      bool write_hints = false, urgent = false;
      std::optional<std::vector<std::uint32_t>> icon;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        write_hints = std::exchange(hints_changed_, false);
        urgent = urgent_;
        icon = std::exchange(icon_, std::nullopt);
      }
      if (icon) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atoms_[kIcon], XCB_ATOM_CARDINAL, 32,
                            static_cast<std::uint32_t>(icon->size()), icon->data());
        xcb_flush(c_);
      }
      if (write_hints) {
        const std::uint32_t hints[9] = {kInputHint | (urgent ? kUrgencyHint : 0u), 1, 1, 0, 0, 0, 0, 0, 0};
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
        xcb_flush(c_);
      }
      while (auto* raw = xcb_poll_for_event(c_)) {
        Reply<xcb_generic_event_t> event(raw);
        handle(*event);
      }
      if (xcb_connection_has_error(c_)) return;  // the display went away: nothing more to show
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
      }
    }
  }

  void handle(const xcb_generic_event_t& event) {
    switch (event.response_type & 0x7f) {
      case XCB_FOCUS_IN: {
        const auto& focus = reinterpret_cast<const xcb_focus_in_event_t&>(event);
        // Focus moving inside the window, or the pointer's, is no activation.
        if (focus.detail == XCB_NOTIFY_DETAIL_INFERIOR || focus.detail == XCB_NOTIFY_DETAIL_POINTER) return;
        if (focus.mode != XCB_NOTIFY_MODE_NORMAL && focus.mode != XCB_NOTIFY_MODE_WHILE_GRABBED) return;
        Reply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, window_), nullptr));
        if (pointer && handlers_.activated) handlers_.activated(pointer->root_x, pointer->root_y);
        return;
      }
      case XCB_CLIENT_MESSAGE: {
        const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(event);
        if (message.type == atoms_[kProtocols] && message.format == 32 && message.data.data32[0] == atoms_[kDelete] &&
            handlers_.close_requested)
          handlers_.close_requested();
        return;
      }
      default:
        return;
    }
  }

  xcb_connection_t* c_;
  xcb_window_t window_;
  std::array<xcb_atom_t, kCount> atoms_;
  PresenceHandlers handlers_;
  int wake_;
  std::mutex mutex_;
  bool stopping_ = false;
  bool urgent_ = false;
  bool hints_changed_ = true;
  std::optional<std::vector<std::uint32_t>> icon_;
  std::thread thread_;
};

std::expected<std::unique_ptr<X11Presence>, std::string> X11Presence::open(const std::string& display,
                                                                           const std::string& title,
                                                                           PresenceHandlers handlers) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen_number);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return std::unexpected("could not open the X display " + display + " for the taskbar button");
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return std::unexpected("the X display " + display + " has no screen " + std::to_string(screen_number));
  }
  std::array<xcb_intern_atom_cookie_t, kCount> cookies{};
  for (std::size_t i = 0; i < kCount; ++i)
    cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(kNames[i])), kNames[i]);
  std::array<xcb_atom_t, kCount> atoms{};
  for (std::size_t i = 0; i < kCount; ++i) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookies[i], nullptr));
    atoms[i] = reply ? reply->atom : XCB_NONE;
  }
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, it.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    it.data->root_visual, XCB_CW_EVENT_MASK, values);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms[kName], atoms[kUtf8], 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  static constexpr char kClass[] = "korvel-desktop\0Korvel";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof kClass, kClass);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms[kProtocols], XCB_ATOM_ATOM, 32, 1, &atoms[kDelete]);
  const std::uint32_t transparent = 0;  // the compositor draws nothing of it
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms[kOpacity], XCB_ATOM_CARDINAL, 32, 1, &transparent);
  // The program's own window, for the readers that leave this process's windows out.
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms[kPid], XCB_ATOM_CARDINAL, 32, 1, &pid);
  // A user time of 0: the window manager does not give it the focus when it appears.
  const std::uint32_t never = 0;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms[kUserTime], XCB_ATOM_CARDINAL, 32, 1, &never);
  xcb_map_window(c, window);
  xcb_flush(c);
  auto impl = std::make_unique<Impl>(c, window, atoms, std::move(handlers));
  return std::unique_ptr<X11Presence>(new X11Presence(std::move(impl)));
}

X11Presence::X11Presence(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Presence::~X11Presence() = default;
std::uint32_t X11Presence::window() const { return impl_->window_; }
void X11Presence::set_attention(bool urgent) { impl_->set_attention(urgent); }
void X11Presence::set_icon(std::uint32_t width, std::uint32_t height, std::vector<std::uint32_t> argb) {
  if (argb.size() != std::size_t(width) * height) return;
  std::vector<std::uint32_t> property;
  property.reserve(argb.size() + 2);
  property.push_back(width);
  property.push_back(height);
  property.insert(property.end(), argb.begin(), argb.end());
  impl_->set_icon(std::move(property));
}

}  // namespace platform::desktop
