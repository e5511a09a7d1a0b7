#include "app_lib/tray/tray_state.hpp"
#include "app_lib/windows_taskbar_presence.hpp"

#include <thread>

#include "app_lib/app_language.hpp"
#include "app_lib/tray/menu.hpp"
#include "app_lib/tray/texts.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "platform/registry.hpp"

namespace app_lib::tray_state {
namespace {

using namespace std::chrono_literals;
using lib::TrayVisualState;
constexpr std::string_view kLog = "app_lib::tray_state";
constexpr std::size_t kReasonLimit = 110;  // UTF-16 code units
constexpr auto kThemeEvery = 2s;

tray::TextId label_text(TrayVisualState state) {
  switch (state) {
    case TrayVisualState::Working: return 61;
    case TrayVisualState::Listening: return 62;
    case TrayVisualState::Sending: return 63;
    case TrayVisualState::Speaking: return 64;
    case TrayVisualState::Live: return 65;
    case TrayVisualState::Dormant: return 66;
    default: return 67;
  }
}

std::string cleaned_reason(std::string_view reason) {
  const auto valid = base::text::decode_utf8_lossy(reason);
  const std::string_view trimmed = base::text::trim_white_space(valid);
  std::string out;
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const char32_t cp = base::text::next_code_point(trimmed, pos);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) continue;
    const std::size_t width = cp > 0xFFFF ? 2 : 1;
    if (units + width > kReasonLimit) break;
    units += width;
    base::text::append_utf8(out, cp);
  }
  return out;
}

tray_state_images::Tint tint_for(bool light) {
  return light ? tray_state_images::Tint::Dark : tray_state_images::Tint::White;
}

}  // namespace

TrayStateController::TrayStateController(TrayVisual initial) : value_(std::move(initial)) {}

bool TrayStateController::publish(const TrayVisual& value) {
  {
    std::lock_guard lock(m_);
    if (value_ == value) return false;
    value_ = value;
    changed_ = true;
  }
  cv_.notify_all();
  return true;
}

bool TrayStateController::publish_state(TrayVisualState state, bool live, std::optional<std::string> reason) {
  TrayVisual v = current();
  v.state = state;
  v.live = live;
  v.reason = std::move(reason);
  v.language = app_language::current_index();
  return publish(v);
}

bool TrayStateController::publish_language(std::uint8_t language) {
  TrayVisual v = current();
  v.language = language;
  return publish(v);
}

TrayVisual TrayStateController::current() const {
  std::lock_guard lock(m_);
  return value_;
}

std::optional<TrayVisual> TrayStateController::take_changed() {
  std::lock_guard lock(m_);
  if (!changed_) return std::nullopt;
  changed_ = false;
  return value_;
}

bool TrayStateController::wait_change_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_);
  cv_.wait_until(lock, deadline, [&] { return changed_ || closed_; });
  return changed_;
}

void TrayStateController::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool TrayStateController::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

std::string tooltip_text(TrayVisualState state, const std::optional<std::string>& reason, std::uint8_t language) {
  if (state == TrayVisualState::Idle) return "Korvel";
  std::string label;
  if (state == TrayVisualState::Attention && reason) label = cleaned_reason(*reason);
  if (label.empty()) label = std::string(tray::localized_text(language, label_text(state)));
  return "Korvel — " + label;
}

std::optional<bool> read_light_theme() {
  auto v = platform::registry::registry().get_dword(platform::registry::Hive::CurrentUser,
                                                    "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                                    "SystemUsesLightTheme");
  if (!v) return std::nullopt;
  return *v != 0;
}

TrayStateUpdater::TrayStateUpdater(UpdaterPorts ports, tray_state_images::ImageSet images)
    : ports_(std::move(ports)), images_(std::move(images)) {}

void TrayStateUpdater::start(const TrayVisual& value, Clock::time_point now) {
  value_ = value;
  tooltip_ = tooltip_text(value.state, value.reason, value.language);
  light_ = ports_.read_light ? ports_.read_light().value_or(false) : false;
  last_theme_check_ = now;
  frame_ = 0;
  tooltip_pending_ = icon_pending_ = true;
}

TrayStateUpdater::Clock::duration TrayStateUpdater::apply(Clock::time_point now) {
  retry_ = false;
  if (tooltip_pending_) {
    if (auto r = ports_.set_tooltip(tooltip_); r) {
      tooltip_pending_ = tooltip_failure_logged_ = false;
    } else {
      retry_ = true;
      if (!tooltip_failure_logged_) base::log::warn(kLog, "tray state metadata update failed; retrying: {}", r.error());
      tooltip_failure_logged_ = true;
    }
  }
  if (icon_pending_) {
    auto image = tray_state_images::select(images_, value_.state, value_.live, frame_, tint_for(light_));
    if (auto r = ports_.set_icon(image); r) {
      icon_pending_ = icon_failure_logged_ = false;
    } else {
      retry_ = true;
      if (!icon_failure_logged_) base::log::warn(kLog, "tray state icon update failed; retrying: {}", r.error());
      icon_failure_logged_ = true;
    }
  }
  if (retry_) return 500ms;
  if (tray_state_images::frame_count(value_.state) > 0) return 100ms;
  const auto since = now - last_theme_check_;
  return since >= kThemeEvery ? Clock::duration::zero() : Clock::duration(kThemeEvery - since);
}

void TrayStateUpdater::on_value(const TrayVisual& v) {
  if (v.state != value_.state || v.live != value_.live) {
    frame_ = 0;
    icon_pending_ = true;
  }
  if (v.state != value_.state || v.reason != value_.reason || v.language != value_.language) {
    tooltip_ = tooltip_text(v.state, v.reason, v.language);
    tooltip_pending_ = true;
    if (ports_.forward_to_taskbar) ports_.forward_to_taskbar(v.state, tooltip_);
  }
  value_ = v;
}

void TrayStateUpdater::on_sleep_end(Clock::time_point now) {
  if (now - last_theme_check_ >= kThemeEvery) {
    const auto light = ports_.read_light ? ports_.read_light() : std::nullopt;
    last_theme_check_ = now;
    if (light && *light != light_) {
      light_ = *light;
      icon_pending_ = true;
    }
  }
  if (retry_) return;
  if (const auto n = tray_state_images::frame_count(value_.state); n > 0) {
    frame_ = (frame_ + 1) % n;
    icon_pending_ = true;
  }
}

std::expected<void, std::string> set_tray_icon(shell::App& app, const shell::Icon& icon) {
  (void)app.update_tray(tray::kTrayId, [&](shell::TrayIcon& t) { t.icon = icon; });
  return {};
}

std::expected<void, std::string> set_tray_tooltip(shell::App& app, const std::string& text) {
  (void)app.update_tray(tray::kTrayId, [&](shell::TrayIcon& t) { t.tooltip = text; });
  return {};
}

shell::Icon tinted_logo() {
  return tray_state_images::tinted(tray_state_images::logo_mask(), tray_state_images::kLogoSize,
                                   tint_for(read_light_theme().value_or(false)));
}

std::shared_ptr<TrayStateController> install(shell::App& app) {
  if (auto existing = app.try_state<TrayStateController>()) return existing;
  TrayVisual initial;
  initial.language = app_language::current_index();
  auto controller = std::make_shared<TrayStateController>(initial);
  if (!app.manage<TrayStateController>(controller)) return app.try_state<TrayStateController>();
  UpdaterPorts ports{[app](const shell::Icon& i) mutable { return set_tray_icon(app, i); },
                     [app](const std::string& t) mutable { return set_tray_tooltip(app, t); }, &read_light_theme,
                     [app](lib::TrayVisualState state, const std::string& label) mutable {
                       windows_taskbar_presence::forward_to_taskbar(app, state, label);
                     }};
  std::thread([controller, ports = std::move(ports)]() mutable {
    TrayStateUpdater updater(std::move(ports),
                             tray_state_images::render(tray_state_images::logo_mask(), tray_state_images::kLogoSize));
    using C = TrayStateUpdater::Clock;
    updater.start(controller->take_changed().value_or(controller->current()), C::now());
    while (!controller->closed()) {
      const auto deadline = C::now() + updater.apply(C::now());
      if (controller->wait_change_until(deadline)) {
        if (auto v = controller->take_changed()) updater.on_value(*v);
      } else if (!controller->closed()) {
        updater.on_sleep_end(C::now());
      }
    }
  }).detach();
  return controller;
}

std::expected<void, std::string> set_tray_visual_state(shell::App& app, TrayVisualState state, bool live,
                                                       std::optional<std::string> reason) {
  install(app)->publish_state(state, live, std::move(reason));
  return {};
}

}  // namespace app_lib::tray_state
