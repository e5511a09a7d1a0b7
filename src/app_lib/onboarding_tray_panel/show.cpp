#include "app_lib/onboarding_tray_panel/show.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "app_lib/onboarding_tray_panel/open_event.hpp"
#include "app_lib/tray/menu.hpp"
#include "app_lib/windows_overlay.hpp"
#include "app_lib/windows_overlay_window.hpp"
#include "base/async/clock.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::onboarding_tray_panel {
namespace {

using installer_handoff::TrayAnchor;
using Outcome = std::expected<TrayAnchor, std::string>;

base::async::Clock& clock_of(const shell::App& app) {
  auto settings = app.try_state<TrayPanelSettings>();
  return settings && settings->clock ? *settings->clock : base::async::real_clock();
}

std::string overlay_label(std::uint32_t id) { return windows_overlay_window::overlay_label(id); }

std::optional<std::string> request_id() {
  auto uuid = base::text::random_uuid();
  if (!uuid) return std::nullopt;
  return uuid->canonical();
}

// Removes the listener when the call ends, whichever way.
struct ListenerGuard {
  shell::App& app;
  std::uint64_t id;
  ~ListenerGuard() { app.unlisten(id); }
};

}  // namespace

std::optional<TrayAnchor> panel_anchor(const shell::App& app) {
  std::optional<shell::Rect> icon;
  if (auto t = app.tray(tray::kTrayId)) icon = t->rect;
  return installer_handoff::tray_anchor(app, icon);
}

boost::asio::awaitable<Outcome> show_tray_panel(shell::App app, std::string window) {
  const auto caller = windows_overlay::parse_display_label(window);
  if (!caller || window != overlay_label(*caller) || !app.window(window))
    co_return std::unexpected(std::string(kNotADisplayWindow));

  auto finding = base::async::run_blocking([&app] { return panel_anchor(app); });
  const auto anchor = co_await std::move(finding);
  if (!anchor) co_return std::unexpected(std::string(kNoAnchor));
  if (!app.window(overlay_label(anchor->display_id))) co_return std::unexpected(std::string(kNoDisplayWindow));

  const auto made = request_id();
  if (!made) co_return std::unexpected(std::string("could not create a tray panel request id"));
  const std::string id = *made;
  auto [sender, receiver] = base::async::oneshot<bool>();
  auto slot = std::make_shared<windows_overlay_window::PanelReadySlot>();
  auto shared_sender = std::make_shared<base::async::OneshotSender<bool>>(std::move(sender));
  slot->waiter = [shared_sender] { shared_sender->send(true); };
  auto matches = windows_overlay_window::match_tray_panel_ready(id, anchor->display_id, slot);
  ListenerGuard guard{app, app.listen(std::string(kReadyEvent), [matches](const shell::Event& e) { matches(e.json()); })};

  TrayPanelOpenPayload payload;
  payload.anchor = {anchor->display_id, anchor->x, anchor->y, anchor->width, anchor->height};
  payload.forceOpen = true;
  payload.requestId = id;
  const auto text = build_tray_panel_open_event(kOpenEvent, payload).second;
  if (auto sent = app.emit(kOpenEvent, nlohmann::ordered_json::parse(text)); !sent) co_return std::unexpected(sent.error());

  auto waiting = receiver.receive();
  auto confirmed = co_await base::async::with_timeout(clock_of(app), kConfirmWithin, std::move(waiting));
  if (!confirmed) co_return std::unexpected(std::string(kNotConfirmed));
  if (!*confirmed) co_return std::unexpected(std::string(kInterrupted));
  co_return *anchor;
}

std::expected<void, std::string> check_cue_token(std::string_view token) {
  if (token.empty() || token.size() > 128) return std::unexpected(std::string(kInvalidCueToken));
  return {};
}

}  // namespace app_lib::onboarding_tray_panel
