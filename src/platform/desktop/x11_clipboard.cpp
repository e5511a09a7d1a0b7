#include "platform/desktop/x11_clipboard.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text/utf8.hpp"
#include "platform/desktop/x11_properties.hpp"
#include "platform/desktop/xcb_reply.hpp"

namespace platform::desktop {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array kNames = {"CLIPBOARD", "TARGETS", "TIMESTAMP", "MULTIPLE", "INCR", "UTF8_STRING", "TEXT",
                               "text/plain;charset=utf-8", "text/plain", "KORVEL_SELECTION", "KORVEL_TIME",
                               "SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY", "ATOM_PAIR",
                               "text/plain;charset=UTF-8"};
enum : std::size_t {
  kClipboard, kTargets, kTimestamp, kMultiple, kIncr, kUtf8, kText, kPlainUtf8, kPlain, kProperty, kTimeProperty,
  kSaveTargets, kDelete, kInsertSelection, kInsertProperty, kAtomPair, kPlainUtf8Upper, kCount
};
static_assert(kNames.size() == kCount);

constexpr std::size_t kIncrThreshold = 256 * 1024;  // larger values go in increments
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMaxContent = 64u * 1024 * 1024;
constexpr auto kReadTime = std::chrono::milliseconds(1000);   // one format
constexpr auto kIncrStep = std::chrono::milliseconds(1000);   // between two increments
constexpr auto kItemsTime = std::chrono::milliseconds(4000);  // every format
constexpr auto kStaleTransfer = std::chrono::seconds(10);

using x11_properties::latin1_to_utf8;
using x11_properties::utf8_to_latin1;

}  // namespace

class X11Clipboard::Impl {
 public:
  Impl(xcb_connection_t* c, xcb_window_t root, xcb_window_t window, std::array<xcb_atom_t, kCount> atoms,
       std::optional<std::uint8_t> xfixes_event)
      : c_(c), root_(root), window_(window), atoms_(atoms), xfixes_event_(xfixes_event) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const auto max_request = static_cast<std::size_t>(xcb_get_maximum_request_length(c_)) * 4;
    threshold_ = std::min(kIncrThreshold, max_request > 1024 ? max_request - 1024 : 1024);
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

  // Runs `job` on the clipboard's thread and waits for it.
  template <typename R>
  R run(std::function<R()> job) {
    std::optional<R> result;
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([&] {
        auto r = job();
        std::lock_guard l(done_mutex);
        result.emplace(std::move(r));
        done = true;
        done_cv.notify_one();
      });
    }
    wake();
    std::unique_lock l(done_mutex);
    done_cv.wait(l, [&] { return done; });
    return std::move(*result);
  }

  // ---- on the thread ----
  std::expected<std::uint64_t, std::string> sequence() {
    if (auto lost = lost_text()) return std::unexpected(*lost);
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atoms_[kClipboard]), nullptr));
    if (!owner) return std::unexpected(std::string("the clipboard's owner cannot be read"));
    drain();
    if (!xfixes_event_ && owner->owner != last_owner_) {
      last_owner_ = owner->owner;
      ++sequence_;
    }
    return sequence_;
  }

  std::expected<std::vector<ClipboardItem>, std::string> items() {
    if (auto lost = lost_text()) return std::unexpected(*lost);
    drain();
    if (owned_) return content_;
    if (owner() == XCB_NONE) return std::vector<ClipboardItem>{};
    const auto deadline = Clock::now() + kItemsTime;
    auto targets = read(atoms_[kTargets], deadline);
    if (!targets) return std::unexpected(targets.error());
    if (!*targets) return std::unexpected(std::string("the clipboard's owner did not say what it holds"));
    const std::vector<xcb_atom_t> list = x11_properties::cardinals((*targets)->format, (*targets)->data);
    std::vector<ClipboardItem> out;
    std::size_t total = 0;
    for (auto target : list) {
      if (target == XCB_NONE || target == atoms_[kTargets] || target == atoms_[kTimestamp] || target == atoms_[kMultiple] ||
          target == atoms_[kSaveTargets] || target == atoms_[kDelete] || target == atoms_[kInsertSelection] ||
          target == atoms_[kInsertProperty] || target == atoms_[kAtomPair]) {
        continue;
      }
      auto name = atom_name(target);
      if (name.empty() || std::ranges::any_of(out, [&](const ClipboardItem& i) { return i.format == name; })) continue;
      auto value = read(target, deadline);
      if (!value) return std::unexpected(value.error());
      if (!*value || (*value)->format != 8) continue;  // refused, or not bytes
      total += (*value)->data.size();
      if (total > kMaxContent) return std::unexpected(std::string("the clipboard's content is too large to keep"));
      out.push_back(ClipboardItem{std::move(name), std::move((*value)->data)});
    }
    return out;
  }

  std::expected<std::string, std::string> text() {
    if (auto lost = lost_text()) return std::unexpected(*lost);
    drain();
    if (owned_) {
      auto t = clipboard_text_of(content_);
      if (!t) return std::unexpected(std::string("the clipboard holds no text"));
      return std::move(*t);
    }
    if (owner() == XCB_NONE) return std::unexpected(std::string("the clipboard is empty"));
    const auto deadline = Clock::now() + kItemsTime;
    const std::array<xcb_atom_t, 4> order{atoms_[kUtf8], atoms_[kPlainUtf8], atoms_[kPlainUtf8Upper], XCB_ATOM_STRING};
    for (const xcb_atom_t atom : order) {
      const bool latin1 = atom == XCB_ATOM_STRING;
      auto value = read(atom, deadline);
      if (!value) return std::unexpected(value.error());
      if (*value && (*value)->format == 8) {
        return latin1 ? latin1_to_utf8((*value)->data) : base::text::decode_utf8_lossy((*value)->data);
      }
    }
    return std::unexpected(std::string("the clipboard holds no text"));
  }

  std::expected<std::uint64_t, std::string> set(std::vector<ClipboardItem> items) {
    if (auto lost = lost_text()) return std::unexpected(*lost);
    auto time = server_time();
    if (!time) return std::unexpected(std::string("the X server did not answer"));
    xcb_set_selection_owner(c_, window_, atoms_[kClipboard], *time);
    if (owner() != window_) return std::unexpected(std::string("the clipboard could not be taken"));
    content_ = std::move(items);
    owned_ = true;
    owned_at_ = *time;
    drain();
    if (!xfixes_event_) {
      last_owner_ = window_;
      ++sequence_;
    }
    return sequence_;
  }

 private:
  struct Value {
    xcb_atom_t type = XCB_NONE;
    std::uint8_t format = 8;
    std::string data;
  };
  struct Outgoing {
    std::string data;
    xcb_atom_t type = XCB_NONE;
    std::size_t offset = 0;
    Clock::time_point last = Clock::now();
  };

  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void loop() {
    pthread_setname_np(pthread_self(), "korvel-clipboard");
    xcb_select_input_for_clipboard();
    const int fd = xcb_get_file_descriptor(c_);
    while (true) {
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job();
      drain();
      expire_transfers();
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (xcb_connection_has_error(c_)) fds[0].fd = -1;
      ::poll(fds, 2, transfers_.empty() ? -1 : 1000);
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
      }
    }
  }

  void xcb_select_input_for_clipboard() {
    if (xfixes_event_) {
      xcb_xfixes_select_selection_input(c_, window_, atoms_[kClipboard],
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    }
    last_owner_ = owner();
    xcb_flush(c_);
  }

  std::optional<std::string> lost_text() const {
    if (xcb_connection_has_error(c_)) return std::string("the X display connection was lost");
    return std::nullopt;
  }

  xcb_window_t owner() {
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atoms_[kClipboard]), nullptr));
    return reply ? reply->owner : XCB_NONE;
  }

  std::string atom_name(xcb_atom_t atom) {
    Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr));
    if (!reply) return {};
    return std::string(xcb_get_atom_name_name(reply.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
  }

  xcb_atom_t intern(const std::string& name) {
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
    return reply ? reply->atom : XCB_NONE;
  }

  // The server's time now: a zero-length append to a property of our window, and its notice.
  std::optional<xcb_timestamp_t> server_time() {
    xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, atoms_[kTimeProperty], XCB_ATOM_STRING, 8, 0, "");
    xcb_flush(c_);
    auto event = wait_for(
        [&](xcb_generic_event_t* e) {
          if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
          return p->window == window_ && p->atom == atoms_[kTimeProperty];
        },
        Clock::now() + kReadTime);
    if (!event) return std::nullopt;
    return reinterpret_cast<xcb_property_notify_event_t*>(event.get())->time;
  }

  // Waits for an event that `match` takes, handling every other event meanwhile.
  Reply<xcb_generic_event_t> wait_for(const std::function<bool(xcb_generic_event_t*)>& match, Clock::time_point deadline) {
    const int fd = xcb_get_file_descriptor(c_);
    while (true) {
      while (auto* raw = xcb_poll_for_event(c_)) {
        Reply<xcb_generic_event_t> e(raw);
        if (match(e.get())) return e;
        dispatch(e.get());
      }
      if (xcb_connection_has_error(c_)) return nullptr;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }

  void drain() {
    xcb_flush(c_);
    while (auto* raw = xcb_poll_for_event(c_)) {
      Reply<xcb_generic_event_t> e(raw);
      dispatch(e.get());
    }
  }

  void dispatch(xcb_generic_event_t* e) {
    const auto type = e->response_type & 0x7f;
    if (xfixes_event_ && type == *xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
      auto* n = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(e);
      if (n->selection == atoms_[kClipboard]) {
        ++sequence_;
        last_owner_ = n->owner;
      }
      return;
    }
    switch (type) {
      case XCB_SELECTION_REQUEST: serve(*reinterpret_cast<xcb_selection_request_event_t*>(e)); break;
      case XCB_SELECTION_CLEAR: {
        auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(e);
        if (clear->selection == atoms_[kClipboard]) {
          owned_ = false;
          content_.clear();
          content_.shrink_to_fit();
        }
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        if (p->state == XCB_PROPERTY_DELETE) continue_transfer(p->window, p->atom);
        break;
      }
      default: break;
    }
  }

  // ---- serving ----
  std::optional<std::pair<xcb_atom_t, std::string>> value_for(xcb_atom_t target) {
    const auto name = atom_name(target);
    for (const auto& item : content_) {
      if (item.format == name) return std::pair{target, item.data};
    }
    auto text = clipboard_text_of(content_);
    if (!text) return std::nullopt;
    if (target == atoms_[kUtf8] || target == atoms_[kPlainUtf8] || target == atoms_[kPlainUtf8Upper] ||
        target == atoms_[kPlain]) {
      return std::pair{target, std::move(*text)};
    }
    if (target == atoms_[kText]) return std::pair{atoms_[kUtf8], std::move(*text)};
    if (target == XCB_ATOM_STRING) return std::pair{XCB_ATOM_STRING, utf8_to_latin1(*text)};
    return std::nullopt;
  }

  void serve(const xcb_selection_request_event_t& request) {
    xcb_atom_t property = request.property != XCB_NONE ? request.property : request.target;
    const bool ours = owned_ && request.selection == atoms_[kClipboard] &&
                      (request.time == XCB_CURRENT_TIME || request.time >= owned_at_);
    bool answered = false;
    if (ours && request.target == atoms_[kTargets]) {
      std::vector<xcb_atom_t> list{atoms_[kTargets], atoms_[kTimestamp]};
      for (const auto& item : content_) {
        if (auto atom = intern(item.format); atom != XCB_NONE && std::ranges::find(list, atom) == list.end()) list.push_back(atom);
      }
      if (clipboard_text_of(content_)) {
        for (xcb_atom_t atom : {atoms_[kUtf8], atoms_[kPlainUtf8], xcb_atom_t{XCB_ATOM_STRING}, atoms_[kText], atoms_[kPlain]}) {
          if (std::ranges::find(list, atom) == list.end()) list.push_back(atom);
        }
      }
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(list.size()), list.data());
      answered = true;
    } else if (ours && request.target == atoms_[kTimestamp]) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER, 32, 1, &owned_at_);
      answered = true;
    } else if (ours && request.target != atoms_[kMultiple]) {
      if (auto value = value_for(request.target)) {
        if (value->second.size() > threshold_) {
          const std::uint32_t size = static_cast<std::uint32_t>(std::min<std::size_t>(value->second.size(), UINT32_MAX));
          const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
          xcb_change_window_attributes(c_, request.requestor, XCB_CW_EVENT_MASK, &mask);
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, atoms_[kIncr], 32, 1, &size);
          transfers_[{request.requestor, property}] = Outgoing{std::move(value->second), value->first, 0, Clock::now()};
        } else {
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, value->first, 8,
                              static_cast<std::uint32_t>(value->second.size()), value->second.data());
        }
        answered = true;
      }
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = answered ? property : XCB_NONE;
    xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    xcb_flush(c_);
  }

  // The requestor took the last piece (deleted the property): the next one, or the empty end.
  void continue_transfer(xcb_window_t window, xcb_atom_t property) {
    auto it = transfers_.find({window, property});
    if (it == transfers_.end()) return;
    auto& t = it->second;
    const auto n = std::min(kChunk, t.data.size() - t.offset);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, property, t.type, 8, static_cast<std::uint32_t>(n),
                        t.data.data() + t.offset);
    t.offset += n;
    t.last = Clock::now();
    if (n == 0) transfers_.erase(it);
    xcb_flush(c_);
  }

  void expire_transfers() {
    const auto now = Clock::now();
    std::erase_if(transfers_, [&](const auto& entry) { return now - entry.second.last > kStaleTransfer; });
  }

  // ---- reading ----
  // The whole property of our window (deleted once read).
  std::optional<Value> take_property() {
    Value v;
    std::uint32_t offset = 0;
    while (true) {
      Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
          c_, xcb_get_property(c_, 1, window_, atoms_[kProperty], XCB_GET_PROPERTY_TYPE_ANY, offset, 1 << 18), nullptr));
      if (!reply || reply->type == XCB_NONE) return offset == 0 ? std::nullopt : std::optional(std::move(v));
      v.type = reply->type;
      v.format = reply->format;
      const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));  // bytes
      v.data.append(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
      if (v.data.size() > kMaxContent) return std::nullopt;
      if (reply->bytes_after == 0) return v;
      offset += static_cast<std::uint32_t>(length / 4);
    }
  }

  // One format of the current owner's content: none when the owner refused it.
  std::expected<std::optional<Value>, std::string> read(xcb_atom_t target, Clock::time_point deadline) {
    xcb_delete_property(c_, window_, atoms_[kProperty]);
    xcb_convert_selection(c_, window_, atoms_[kClipboard], target, atoms_[kProperty], XCB_CURRENT_TIME);
    xcb_flush(c_);
    auto event = wait_for(
        [&](xcb_generic_event_t* e) {
          if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
          auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
          return n->requestor == window_ && n->selection == atoms_[kClipboard] && n->target == target;
        },
        std::min(deadline, Clock::now() + kReadTime));
    if (!event) {
      if (auto lost = lost_text()) return std::unexpected(*lost);
      return std::unexpected(std::string("the clipboard's owner did not answer in time"));
    }
    if (reinterpret_cast<xcb_selection_notify_event_t*>(event.get())->property == XCB_NONE) return std::optional<Value>{};
    auto value = take_property();
    if (!value) return std::optional<Value>{};
    if (value->type != atoms_[kIncr]) return value;
    // In increments: each new value of the property is the next piece, the empty one the end.
    Value whole;
    while (true) {
      auto piece = wait_for(
          [&](xcb_generic_event_t* e) {
            if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
            auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
            return p->window == window_ && p->atom == atoms_[kProperty] && p->state == XCB_PROPERTY_NEW_VALUE;
          },
          Clock::now() + kIncrStep);
      if (!piece) return std::unexpected(std::string("the clipboard's owner stopped sending its content"));
      auto part = take_property();
      if (!part) return std::unexpected(std::string("the clipboard's content could not be read"));
      if (part->data.empty()) return std::optional<Value>(std::move(whole));
      whole.type = part->type;
      whole.format = part->format;
      whole.data += part->data;
      if (whole.data.size() > kMaxContent) return std::unexpected(std::string("the clipboard's content is too large to keep"));
    }
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_window_t window_;
  std::array<xcb_atom_t, kCount> atoms_;
  std::optional<std::uint8_t> xfixes_event_;
  int wake_ = -1;
  std::size_t threshold_ = kIncrThreshold;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  // The thread's own.
  std::uint64_t sequence_ = 1;
  xcb_window_t last_owner_ = XCB_NONE;
  bool owned_ = false;
  xcb_timestamp_t owned_at_ = 0;
  std::vector<ClipboardItem> content_;
  std::map<std::pair<xcb_window_t, xcb_atom_t>, Outgoing> transfers_;
};

std::expected<std::unique_ptr<X11Clipboard>, std::string> X11Clipboard::open(const std::string& display) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen_number);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return std::unexpected("could not open the X display " + display + " for the clipboard");
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return std::unexpected("the X display " + display + " has no screen " + std::to_string(screen_number));
  }
  const xcb_window_t root = it.data->root;
  std::array<xcb_intern_atom_cookie_t, kCount> cookies{};
  for (std::size_t i = 0; i < kCount; ++i) {
    cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(kNames[i])), kNames[i]);
  }
  std::array<xcb_atom_t, kCount> atoms{};
  for (std::size_t i = 0; i < kCount; ++i) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookies[i], nullptr));
    atoms[i] = reply ? reply->atom : XCB_NONE;
  }
  // A window nobody sees: unmapped, 1x1, that takes property notices (time stamps, increments).
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    it.data->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  std::optional<std::uint8_t> xfixes_event;
  if (const auto* ext = xcb_get_extension_data(c, &xcb_xfixes_id); ext != nullptr && ext->present) {
    Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    if (version && version->major_version >= 1) xfixes_event = ext->first_event;
  }
  xcb_flush(c);
  auto impl = std::make_unique<Impl>(c, root, window, atoms, xfixes_event);
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Clipboard::~X11Clipboard() = default;

std::expected<std::uint64_t, std::string> X11Clipboard::sequence() {
  return impl_->run<std::expected<std::uint64_t, std::string>>([this] { return impl_->sequence(); });
}
std::expected<std::vector<ClipboardItem>, std::string> X11Clipboard::items() {
  return impl_->run<std::expected<std::vector<ClipboardItem>, std::string>>([this] { return impl_->items(); });
}
std::expected<std::string, std::string> X11Clipboard::text() {
  return impl_->run<std::expected<std::string, std::string>>([this] { return impl_->text(); });
}
std::expected<std::uint64_t, std::string> X11Clipboard::set(std::vector<ClipboardItem> items) {
  return impl_->run<std::expected<std::uint64_t, std::string>>(
      [this, items = std::move(items)]() mutable { return impl_->set(std::move(items)); });
}

}  // namespace platform::desktop
