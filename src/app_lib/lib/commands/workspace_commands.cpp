// The workspace window commands of the overlay pages, the focus request and the onboarding's
// "show the desktop" (which has nothing to do on this desktop).
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/workspace.hpp"

namespace app_lib::lib::commands {

namespace {

using Rects = std::shared_ptr<workspace::WorkspaceRects>;
using Done = boost::asio::awaitable<std::expected<void, std::string>>;

}  // namespace

void register_workspace_commands(CommandTable& table) {
  const State<workspace::WorkspaceRects> rects{"state"};
  table.add(async(
      "enter_korv_window",
      [](CallingWindow w, Rects r) -> Done { co_return workspace::enter_korv_window(w.app, w.label, *r); }, Window{},
      rects));
  table.add(async(
      "enter_korv_workspace_preview_window",
      [](CallingWindow w, Rects r) -> Done {
        co_return workspace::enter_korv_workspace_preview_window(w.app, w.label, *r);
      },
      Window{}, rects));
  table.add(async(
      "exit_korv_workspace_preview_window",
      [](CallingWindow w) -> Done { co_return workspace::exit_korv_workspace_preview_window(w.app, w.label); },
      Window{}));
  table.add(async(
      "exit_workspace_window",
      [](CallingWindow w, Rects r) -> Done { co_return workspace::exit_workspace_window(w.app, w.label, *r); },
      Window{}, rects));
  table.add(async(
      "sync_korv_canvas_capture",
      [](CallingWindow w, bool active) -> Done {
        co_return workspace::sync_korv_canvas_capture(w.app, w.label, active);
      },
      Window{}, Json<bool>{"active"}));
  table.add(async(
      "focus_desktop_window",
      [](CallingWindow w) -> Done { co_return workspace::focus_desktop_window(w.app, w.label); }, Window{}));
  table.add(async(
      "onboarding_show_desktop", [](shell::App) -> Done { co_return std::expected<void, std::string>{}; },
      AppHandle{}));
}

}  // namespace app_lib::lib::commands
