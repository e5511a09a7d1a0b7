#include "app_lib/windows_taskbar_presence.hpp"

#include <algorithm>
#include <limits>

#include "app_lib/installer_handoff/tray_anchor.hpp"
#include "app_lib/tray/state_images.hpp"
#include "app_lib/windows_taskbar_visuals.hpp"
#include "base/async/clock.hpp"
#include "base/log.hpp"
#include "platform/desktop/x11_presence.hpp"

namespace app_lib::windows_taskbar_presence {
namespace {

constexpr std::string_view kLog = "app_lib::windows_taskbar_presence";
using lib::TrayVisualState;

bool holds(const shell::Rect& r, Point p) {
  // Right and bottom edges in 64 bits: no overflow at the ends of the 32-bit range.
  const auto x = static_cast<std::int64_t>(p.x), y = static_cast<std::int64_t>(p.y);
  const auto left = static_cast<std::int64_t>(r.x), top = static_cast<std::int64_t>(r.y);
  return left <= x && x < left + static_cast<std::int64_t>(r.width) && top <= y &&
         y < top + static_cast<std::int64_t>(r.height);
}

bool near(const ButtonRect& r, Point p) {
  const std::int64_t x = p.x, y = p.y;
  return std::int64_t(r.x) - kCacheSlack <= x && x <= std::int64_t(r.x) + std::int64_t(r.width) + kCacheSlack &&
         std::int64_t(r.y) - kCacheSlack <= y && y <= std::int64_t(r.y) + std::int64_t(r.height) + kCacheSlack;
}

std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

ButtonVisual visual_for(TrayVisualState state, bool flash_allowed) {
  ButtonVisual v;
  v.progress = state == TrayVisualState::Working;
  v.badge = state != TrayVisualState::Idle && state != TrayVisualState::Working;
  v.flash = flash_allowed && state == TrayVisualState::Attention;
  return v;
}

PresenceState::PresenceState(TimePoint created, std::string label) : created_(created), label_(std::move(label)) {}

std::optional<ButtonVisual> PresenceState::drain(const std::vector<PresenceUpdate>& updates) {
  bool state_changed = false, label_changed = false;
  for (const auto& u : updates) {
    if (u.state != state_) {
      state_ = u.state;
      state_changed = true;
    }
    if (u.label != label_) {
      label_ = u.label;
      label_changed = true;
    }
  }
  if (!state_changed && !label_changed) return std::nullopt;
  return visual_for(state_, state_changed);
}

std::optional<ButtonRect> ButtonCache::get() const {
  std::lock_guard lock(m_);
  return rect_;
}

void ButtonCache::set(const ButtonRect& rect) {
  std::lock_guard lock(m_);
  rect_ = rect;
}

std::uint32_t taskbar_thickness(const std::vector<shell::Display>& displays, Point at) {
  for (const auto& d : displays) {
    if (!holds(d.bounds, at)) continue;
    const double tall = std::max(d.bounds.height - d.work_area.height, 0.0);
    const double wide = std::max(d.bounds.width - d.work_area.width, 0.0);
    return static_cast<std::uint32_t>(std::min(std::max(tall, wide), double(std::numeric_limits<std::uint32_t>::max())));
  }
  return kSmallestTaskbar;
}

void open_tray_panel(shell::App& app, const ButtonRect& rect) {
  installer_handoff::AnchorRequest request{
      true, {double(rect.x), double(rect.y), double(rect.width), double(rect.height)}};
  auto anchor = installer_handoff::tray_anchor_rect(app, request);
  if (!anchor) {
    base::log::debug(kLog, "taskbar presence: no overlay window exists; panel not opened");
    return;
  }
  if (auto r = app.emit("tray-panel-open", installer_handoff::to_json(*anchor)); !r)
    base::log::warn(kLog, "taskbar presence: tray-panel-open emit failed: {}", r.error());
}

void on_taskbar_click(shell::App& app, ButtonCache& cache, Point at, const LocateButton& locate) {
  const auto lookup = [&](std::optional<Point> hint) -> std::optional<ButtonRect> {
    auto found = locate ? locate(hint) : std::nullopt;
    if (found) cache.set(*found);
    return found;
  };
  if (auto cached = cache.get(); cached && near(*cached, at)) {
    open_tray_panel(app, *cached);
    (void)lookup(at);
    return;
  }
  if (auto found = lookup(at)) {
    open_tray_panel(app, *found);
    return;
  }
  const std::uint32_t s = std::max(taskbar_thickness(app.displays(), at), kSmallestTaskbar);
  const ButtonRect box{clamp32(std::int64_t(at.x) - s), clamp32(std::int64_t(at.y) - s / 2), 2 * s, s};
  cache.set(box);
  open_tray_panel(app, box);
}

namespace {

// The button of this process: its state, its window and the last known button rectangle.
struct Presence {
  Presence(const base::async::Clock& c) : clock(c), state(c.now(), "Korvel") {}
  const base::async::Clock& clock;
  std::mutex mutex;  // guards `state`
  PresenceState state;
  ButtonCache cache;
  std::unique_ptr<platform::desktop::X11Presence> window;
};

constexpr std::uint32_t kIconSize = 48;

// The button's picture for a state: the tile with the mark and the state's badge.
void show_picture(platform::desktop::X11Presence& window, lib::TrayVisualState state) {
  static const auto mark = tray_state_images::logo_mask();
  const auto tile = windows_taskbar_visuals::thumbnail_pixels(mark, tray_state_images::kLogoSize,
                                                              tray_state_images::kLogoSize,
                                                              windows_taskbar_visuals::badge_params(state), kIconSize,
                                                              kIconSize);
  std::vector<std::uint32_t> argb(tile.size() / 4);
  // The tile is opaque, so its premultiplied colours are the plain ones.
  for (std::size_t i = 0; i < argb.size(); ++i)
    argb[i] = std::uint32_t(tile[i * 4 + 3]) << 24 | std::uint32_t(tile[i * 4 + 2]) << 16 |
              std::uint32_t(tile[i * 4 + 1]) << 8 | tile[i * 4];
  window.set_icon(kIconSize, kIconSize, std::move(argb));
}

// The one button of the process, set once and never destroyed: its thread may still report a
// click while the process exits.
std::mutex& presence_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<Presence>& presence_slot() {
  static auto* p = new std::shared_ptr<Presence>;
  return *p;
}
std::shared_ptr<Presence> current_presence() {
  std::lock_guard lock(presence_mutex());
  return presence_slot();
}

}  // namespace

std::expected<void, std::string> spawn_once(shell::App& app, const base::async::Clock* clock) {
  if (current_presence()) {
    base::log::warn(kLog, "taskbar presence: spawned twice; keeping the first window");
    return {};
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return std::unexpected(std::string("no X11 display (DISPLAY is not set)"));
  auto presence = std::make_shared<Presence>(clock ? *clock : base::async::real_clock());
  std::weak_ptr<Presence> weak = presence;
  platform::desktop::PresenceHandlers handlers;
  handlers.activated = [app, weak](std::int32_t x, std::int32_t y) mutable {
    auto p = weak.lock();
    if (!p) return;
    {
      std::lock_guard lock(p->mutex);
      if (!p->state.accepts_click(p->clock.now())) return;
    }
    // This desktop lists no taskbar buttons: the click's place stands for the button.
    on_taskbar_click(app, p->cache, {x, y}, {});
  };
  handlers.close_requested = [app]() mutable { app.request_exit(0); };
  auto window = platform::desktop::X11Presence::open(display, "Korvel", std::move(handlers));
  if (!window) return std::unexpected(window.error());
  presence->window = std::move(*window);
  show_picture(*presence->window, lib::TrayVisualState::Idle);
  std::lock_guard lock(presence_mutex());
  if (presence_slot()) {
    base::log::warn(kLog, "taskbar presence: spawned twice; keeping the first window");
    return {};
  }
  presence_slot() = std::move(presence);
  return {};
}

void forward_to_taskbar(shell::App&, lib::TrayVisualState state, const std::string& label) {
  auto p = current_presence();
  if (!p || !p->window) return;
  std::optional<ButtonVisual> visual;
  {
    std::lock_guard lock(p->mutex);
    visual = p->state.drain({{state, label}});
  }
  // The urgency hint is what an X11 taskbar flashes; it stays while the attention lasts.
  if (!visual) return;
  p->window->set_attention(state == lib::TrayVisualState::Attention);
  show_picture(*p->window, state);
}

}  // namespace app_lib::windows_taskbar_presence
