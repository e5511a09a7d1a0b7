#pragma once
// The workspace modes of the overlay windows ("main" and "display-<n>"): the rectangle a window
// had when it entered the workspace, the tray's workspace items, and the window commands that
// switch between the korv mode, the workspace preview and the compact presentation.
//
// Any thread. The rectangle table's lock is held only to insert or remove one entry; window
// requests and tray updates are made after it is released.
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/lib/window_roles.hpp"
#include "shell/app.hpp"

namespace app_lib::workspace {

// Per window label, the logical rectangle of the monitor it was on when it first entered the
// korv mode or the workspace preview; taken out when the workspace is left.
class WorkspaceRects {
 public:
  // Stores `rect` unless the label has one already; true when stored.
  bool insert_if_absent(std::string_view label, const lib::LogicalRect& rect);
  std::optional<lib::LogicalRect> take(std::string_view label);
  std::optional<lib::LogicalRect> get(std::string_view label) const;

 private:
  mutable std::mutex m_;
  std::map<std::string, lib::LogicalRect, std::less<>> rects_;
};

// The tray's workspace toggle item shows `label`; nothing without the item.
void set_toggle_label(shell::App& app, const std::string& label);
// Shows or hides the workspace in the tray: the shown flag (the launcher's task list is
// refreshed when it changes) and the toggle item's label.
void set_workspace_shown(shell::App& app, bool shown);
// The mode check items, where the tray has them: the first for "korv" and "workspace", the
// second for "compact"; neither for another mode.
void apply_workspace_mode(shell::App& app, std::string_view mode);
// Stores the window's monitor rectangle unless one is stored; "window is not on any monitor".
std::expected<void, std::string> save_workspace_rect(shell::App& app, std::string_view label, WorkspaceRects& rects);

// The command bodies. Each refuses a caller that is not an overlay window ("Workspace commands
// require a desktop overlay window") and leaves a first-run card host alone.
std::expected<void, std::string> enter_korv_window(shell::App& app, std::string_view label, WorkspaceRects& rects);
std::expected<void, std::string> enter_korv_workspace_preview_window(shell::App& app, std::string_view label,
                                                                     WorkspaceRects& rects);
std::expected<void, std::string> exit_korv_workspace_preview_window(shell::App& app, std::string_view label);
std::expected<void, std::string> exit_workspace_window(shell::App& app, std::string_view label, WorkspaceRects& rects);
std::expected<void, std::string> sync_korv_canvas_capture(shell::App& app, std::string_view label, bool active);

// "focus_desktop_window": the overlay window and its page take the keyboard focus.
std::expected<void, std::string> focus_desktop_window(shell::App& app, std::string_view label);

}  // namespace app_lib::workspace
