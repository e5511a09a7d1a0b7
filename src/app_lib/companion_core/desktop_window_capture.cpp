#include "app_lib/companion_core/desktop_window_capture.hpp"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "app_lib/desktop_browser_tabs_windows.hpp"
#include "app_lib/windows_desktop_control.hpp"

namespace app_lib::companion_core::desktop_window_capture {

namespace {

struct PreActionWindowSet {
  std::string key;
  std::uint64_t pid;
  std::uint32_t handle;
  std::vector<std::uint32_t> handles;
};

constexpr std::size_t kRingSize = 8;
std::mutex g_ring_mutex;
std::deque<PreActionWindowSet> g_ring;

bool touches(const Frame& c, const Frame& q) {
  return c.y + c.height >= q.y && c.x + c.width >= q.x && q.x + q.width >= c.x && q.y + q.height >= c.y;
}

}  // namespace

std::expected<std::vector<CaptureWindowRecord>, std::string> list_capture_windows(Desktop& desktop) {
  auto handles = desktop.top_level_windows();
  if (!handles) return std::unexpected("could not enumerate windows: " + handles.error());
  auto facts = desktop.window_facts(*handles);
  auto monitors = desktop.monitors();
  const auto own = static_cast<std::uint32_t>(::getpid());
  std::vector<CaptureWindowRecord> out;
  for (std::size_t i = 0; i < handles->size() && i < facts.size(); ++i) {
    if (!facts[i]) continue;
    if (auto r = desktop_window_capture_windows::capture_window_record((*handles)[i], *facts[i], own, monitors)) {
      out.push_back(*r);
    }
  }
  return out;
}

std::expected<WindowCaptureArea, std::string> check_captured_window(const std::vector<CaptureWindowRecord>& records,
                                                                   std::uint64_t pid, std::uint32_t handle,
                                                                   const std::vector<DisplayRect>& displays) {
  auto target = std::ranges::find_if(records, [&](const auto& r) { return r.handle == handle && r.pid == pid; });
  if (target == records.end()) return std::unexpected(std::string(kWindowGone));
  std::vector<const CaptureWindowRecord*> candidates;
  for (auto it = records.begin(); it != target; ++it) {
    if (it->pid == target->pid && !it->excluded && it->width >= 4.0 && it->height >= 4.0) candidates.push_back(&*it);
  }
  const Frame own{target->x, target->y, target->width, target->height};
  std::vector<Frame> set{own};
  std::vector<std::uint32_t> joined{target->handle};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
      Frame c{(*it)->x, (*it)->y, (*it)->width, (*it)->height};
      if (std::ranges::any_of(set, [&](const Frame& q) { return touches(c, q); })) {
        joined.push_back((*it)->handle);
        set.push_back(c);
        candidates.erase(it);
        grew = true;
        break;
      }
    }
  }
  const double cx = own.x + own.width * 0.5, cy = own.y + own.height * 0.5;
  auto display = std::ranges::find_if(displays, [&](const DisplayRect& d) {
    return d.left <= cx && cx < d.left + d.width && d.top <= cy && cy < d.top + d.height;
  });
  if (display == displays.end()) return std::unexpected(std::string(kWindowGone));
  double left = set[0].x, top = set[0].y, right = set[0].x + set[0].width, bottom = set[0].y + set[0].height;
  for (const auto& f : set) {
    left = std::min(left, f.x);
    top = std::min(top, f.y);
    right = std::max(right, f.x + f.width);
    bottom = std::max(bottom, f.y + f.height);
  }
  left = std::max(left, display->left);
  right = std::min(right, display->left + display->width);
  top = std::max(top, display->top);
  bottom = std::min(bottom, display->top + display->height);
  if (right <= left || bottom <= top) return std::unexpected(std::string(kWindowGone));
  return WindowCaptureArea{std::move(joined), target->pid, left, top, right - left, bottom - top, own, display->id};
}

std::expected<std::pair<std::uint64_t, std::uint32_t>, std::string> resolve_window_id(Desktop& desktop,
                                                                                     std::string_view id) {
  auto window = windows_desktop_control::find_window_by_id(desktop, id);
  if (!window) return std::unexpected(std::string(kWindowGone));
  if (auto refusal = windows_desktop_control::refuse_own_capture(window->pid, window->app_name)) {
    return std::unexpected(*refusal);
  }
  if (window->is_minimized) return std::unexpected(std::string(kWindowGone));
  return std::pair<std::uint64_t, std::uint32_t>{window->pid, static_cast<std::uint32_t>(window->hwnd)};
}

std::expected<std::string, std::string> resolve_window_handle(Desktop& desktop, std::uint32_t handle) {
  auto window = desktop_browser_tabs_windows::window_for_handle(desktop, handle);
  if (!window) return std::unexpected(window.error());
  if (auto refusal = windows_desktop_control::refuse_own_capture(window->pid, window->app_name)) {
    return std::unexpected(*refusal);
  }
  return windows_desktop_control::window_id_text(*window);
}

std::expected<WindowCaptureArea, std::string> locate_window_capture(Desktop& desktop, std::string_view id,
                                                                   const std::vector<DisplayRect>& displays) {
  auto resolved = resolve_window_id(desktop, id);
  if (!resolved) return std::unexpected(resolved.error());
  auto records = list_capture_windows(desktop);
  if (!records) return std::unexpected(records.error());
  return check_captured_window(*records, resolved->first, resolved->second, displays);
}

void record_window_set(Desktop& desktop, std::string_view key, std::uint64_t pid, std::uint32_t handle) {
  auto records = list_capture_windows(desktop);
  if (!records) return;
  std::vector<std::uint32_t> handles;
  for (const auto& r : *records) {
    if (r.pid == pid) handles.push_back(r.handle);
  }
  std::lock_guard lock(g_ring_mutex);
  std::erase_if(g_ring, [&](const auto& e) { return e.key == key && e.pid == pid && e.handle == handle; });
  g_ring.push_back(PreActionWindowSet{std::string(key), pid, handle, std::move(handles)});
  while (g_ring.size() > kRingSize) g_ring.pop_front();
}

std::expected<PostActionWindowCheck, std::string> check_window_set(Desktop& desktop, const CaptureTarget& target,
                                                                  std::string_view key,
                                                                  const std::vector<DisplayRect>& displays) {
  std::string window_id;
  std::uint64_t pid = 0;
  std::uint32_t handle = 0;
  if (const auto* native = std::get_if<NativeTarget>(&target)) {
    auto id = resolve_window_handle(desktop, native->handle);
    if (!id) return std::unexpected(id.error());
    window_id = *id;
    pid = static_cast<std::uint64_t>(static_cast<std::uint32_t>(native->pid));
    handle = native->handle;
  } else {
    window_id = std::get<std::string>(target);
    auto resolved = resolve_window_id(desktop, window_id);
    if (!resolved) return std::unexpected(resolved.error());
    pid = resolved->first;
    handle = resolved->second;
  }
  std::vector<std::uint32_t> recorded;
  {
    std::lock_guard lock(g_ring_mutex);
    auto it = std::ranges::find_if(g_ring, [&](const auto& e) { return e.key == key && e.pid == pid && e.handle == handle; });
    if (it == g_ring.end()) return std::unexpected(std::string(kNoWindowSet));
    recorded = std::move(it->handles);
    g_ring.erase(it);
  }
  auto records = list_capture_windows(desktop);
  if (!records) return std::unexpected(records.error());
  auto area = check_captured_window(*records, pid, handle, displays);
  if (!area) return std::unexpected(area.error());
  return PostActionWindowCheck{std::move(window_id), std::move(recorded), std::move(*area), pid, handle};
}

}  // namespace app_lib::companion_core::desktop_window_capture
