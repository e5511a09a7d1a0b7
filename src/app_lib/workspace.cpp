#include "app_lib/workspace.hpp"

#include <chrono>

#include <fmt/format.h>

#include "app_lib/first_run_geometry.hpp"
#include "app_lib/tray/menu.hpp"
#include "app_lib/tray/texts.hpp"
#include "app_lib/windows_desktop_pin.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"

namespace app_lib::workspace {
namespace {

constexpr std::string_view kLog = "app_lib::workspace";

// The overlay gate: a refusal, or true when the window hosts a first-run card (nothing to do).
std::expected<bool, std::string> gate(const shell::App& app, std::string_view label) {
  if (auto role = lib::require_overlay_window(label); !role) return std::unexpected(role.error());
  return lib::is_first_run_card_host(app, label);
}

void set_item(shell::App& app, const std::optional<std::string>& id, const std::function<void(shell::MenuItem&)>& change) {
  if (!id) return;
  app.update_tray(tray::kTrayId, [&](shell::TrayIcon& t) {
    if (auto* item = shell::find_menu_item(t.menu, *id)) change(*item);
  });
}

std::expected<void, std::string> cover_monitor(shell::App& app, std::string_view label, bool interactive) {
  auto rect = lib::window_monitor(app, label);
  if (!rect) return std::unexpected(rect.error());
  return lib::place_workspace_window(app, label, *rect, interactive);
}

}  // namespace

bool WorkspaceRects::insert_if_absent(std::string_view label, const lib::LogicalRect& rect) {
  std::lock_guard lock(m_);
  if (rects_.find(label) != rects_.end()) return false;
  rects_.emplace(std::string(label), rect);
  return true;
}

std::optional<lib::LogicalRect> WorkspaceRects::take(std::string_view label) {
  std::lock_guard lock(m_);
  auto it = rects_.find(label);
  if (it == rects_.end()) return std::nullopt;
  auto rect = it->second;
  rects_.erase(it);
  return rect;
}

std::optional<lib::LogicalRect> WorkspaceRects::get(std::string_view label) const {
  std::lock_guard lock(m_);
  auto it = rects_.find(label);
  if (it == rects_.end()) return std::nullopt;
  return it->second;
}

void set_toggle_label(shell::App& app, const std::string& label) {
  auto slot = app.try_state<WorkspaceToggleItem>();
  if (!slot) return;
  std::optional<std::string> id;
  {
    std::lock_guard lock(slot->mutex);
    id = slot->item;
  }
  set_item(app, id, [&](shell::MenuItem& item) { item.text = label; });
}

void set_workspace_shown(shell::App& app, bool shown) {
  (void)tray::workspace_toggle_label(shown);  // swaps the flag and refreshes the task list on a change
  set_toggle_label(app, tray::menu_label_with_shortcut(tray::workspace_visible() ? 35 : 34, "shortcut.toggle_workspace"));
}

void apply_workspace_mode(shell::App& app, std::string_view mode) {
  auto items = app.try_state<WorkspaceModeItems>();
  if (!items) return;
  std::optional<std::string> workspace_item, compact_item;
  {
    std::lock_guard lock(items->mutex);
    workspace_item = items->item;
    compact_item = items->compact_item;
  }
  const bool workspace = mode == "korv" || mode == "workspace";
  set_item(app, workspace_item, [&](shell::MenuItem& item) { item.checked = workspace; });
  set_item(app, compact_item, [&](shell::MenuItem& item) { item.checked = mode == "compact"; });
}

std::expected<void, std::string> save_workspace_rect(shell::App& app, std::string_view label, WorkspaceRects& rects) {
  auto rect = lib::window_monitor(app, label);
  if (!rect) return std::unexpected(rect.error());
  rects.insert_if_absent(label, *rect);
  return {};
}

std::expected<void, std::string> enter_korv_window(shell::App& app, std::string_view label, WorkspaceRects& rects) {
  auto host = gate(app, label);
  if (!host) return std::unexpected(host.error());
  if (*host) return {};
  set_workspace_shown(app, true);
  apply_workspace_mode(app, "korv");
  if (auto saved = save_workspace_rect(app, label, rects); !saved) return saved;
  return cover_monitor(app, label, false);
}

std::expected<void, std::string> enter_korv_workspace_preview_window(shell::App& app, std::string_view label,
                                                                     WorkspaceRects& rects) {
  auto host = gate(app, label);
  if (!host) return std::unexpected(host.error());
  if (*host) return {};
  apply_workspace_mode(app, "workspace");
  if (auto saved = save_workspace_rect(app, label, rects); !saved) return saved;
  return cover_monitor(app, label, true);
}

std::expected<void, std::string> exit_korv_workspace_preview_window(shell::App& app, std::string_view label) {
  auto host = gate(app, label);
  if (!host) return std::unexpected(host.error());
  if (*host) return {};
  apply_workspace_mode(app, "korv");
  return cover_monitor(app, label, false);
}

std::expected<void, std::string> exit_workspace_window(shell::App& app, std::string_view label, WorkspaceRects& rects) {
  auto host = gate(app, label);
  if (!host) return std::unexpected(host.error());
  if (*host) return {};
  auto rect = rects.take(label);
  if (!rect) {
    auto monitor = lib::window_monitor(app, label);
    if (!monitor) return std::unexpected(monitor.error());
    rect = *monitor;
  }
  // A stored rectangle is kept inside the monitor the window is on now.
  if (auto monitor = lib::window_monitor(app, label)) {
    const auto clamped = first_run_geometry::clamp_rect({rect->x, rect->y, rect->width, rect->height},
                                                        {monitor->x, monitor->y, monitor->width, monitor->height});
    rect = lib::LogicalRect{clamped.x, clamped.y, clamped.width, clamped.height};
  }
  auto placed = lib::place_workspace_window(app, label, *rect, false);
  set_workspace_shown(app, false);
  apply_workspace_mode(app, "compact");
  return placed;
}

std::expected<void, std::string> sync_korv_canvas_capture(shell::App& app, std::string_view label, bool active) {
  auto host = gate(app, label);
  if (!host) return std::unexpected(host.error());
  if (*host) return {};
  if (auto r = lib::apply_click_through(app, label, !active); !r) return r;
  apply_workspace_mode(app, active ? "workspace" : "korv");
  return {};
}

std::expected<void, std::string> focus_desktop_window(shell::App& app, std::string_view label) {
  if (auto role = lib::require_overlay_window(label); !role) return role;
  if (!app.set_focus(label)) return std::unexpected(fmt::format("window `{}` not found", label));
  // Which of the program's windows holds the keyboard a moment later, for the focus diagnosis.
  const std::string who(label);
  base::async::spawn(
      base::async::default_runtime().executor(),
      [](shell::App app, std::string who) -> boost::asio::awaitable<void> {
        co_await base::async::real_clock().sleep_for(std::chrono::milliseconds(150));
        std::string focused = "none";
        for (const auto& l : app.window_labels())
          if (auto w = app.window(l); w && w->focused) focused = l;
        base::log::info(kLog, "[focus] {}: keyboard at {} after focusing the page", who, focused);
      }(app, who),
      kLog);
  return {};
}

}  // namespace app_lib::workspace
