#include "app_lib/installer_handoff/receipt.hpp"
#include "app_lib/onboarding_tray_panel/show.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app_lib/auth_token/auth_token.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/net/http.hpp"
#include "platform/desktop/desktop.hpp"
#include "shell/app.hpp"

namespace app_lib::installer_handoff {
namespace {

using boost::asio::awaitable;

ReceiptSettings settings_of(const shell::App& app) {
  ReceiptSettings settings;
  if (auto s = app.try_state<ReceiptSettings>()) settings = *s;
  if (!settings.open_tray_panel) settings.open_tray_panel = &onboarding_tray_panel::show_tray_panel;
  return settings;
}

base::async::Clock& clock_of(const ReceiptSettings& s) { return s.clock ? *s.clock : base::async::real_clock(); }

std::vector<std::uint32_t> known_displays(const shell::App& app) {
  std::vector<std::uint32_t> out;
  for (const auto& d : app.displays()) out.push_back(d.id);
  return out;
}

std::optional<std::uint32_t> cursor_display(const shell::App& app) {
  const auto displays = app.displays();
  if (displays.empty()) return std::nullopt;
  if (auto desktop = platform::desktop::system_desktop())
    if (auto at = desktop->cursor_position())
      if (auto d = app.display_at(shell::Position{static_cast<double>(at->x), static_cast<double>(at->y)}))
        return d->id;
  if (auto primary = app.primary_display()) return primary->id;
  return displays.front().id;
}

// The display the setup window stands on, while it is open and visible.
std::optional<std::uint32_t> setup_display(const shell::App& app) {
  auto setup = app.window("setup");
  if (!setup || !setup->visible) return std::nullopt;
  const shell::Position centre{setup->position.x + setup->size.width / 2, setup->position.y + setup->size.height / 2};
  if (auto d = app.display_at(centre)) return d->id;
  return std::nullopt;
}

bool listed(const std::vector<std::uint32_t>& known, std::uint32_t id) {
  return std::find(known.begin(), known.end(), id) != known.end();
}

// The window's client size in logical pixels: its size over the scale factor of its display.
std::optional<shell::Size> logical_size(const shell::App& app, std::string_view label) {
  auto w = app.window(label);
  if (!w) return std::nullopt;
  double scale = 1.0;
  if (auto d = app.display_at(w->position)) scale = d->scale_factor;
  if (!std::isfinite(scale) || scale <= 0) return std::nullopt;
  return shell::Size{w->size.width / scale, w->size.height / scale};
}

std::optional<std::uint32_t> overlay_number(std::string_view label) {
  constexpr std::string_view kPrefix = "display-";
  if (!label.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = label.substr(kPrefix.size());
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > 0xFFFFFFFFu || std::to_string(n) != digits) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::expected<RenderedRect, std::string> read_rendered_rect(const nlohmann::json& value) {
  const std::string prefix = "invalid args `surfaceRect` for command `installer_handoff_ready`: ";
  std::array<double, 4> v{};
  if (value.is_array()) {
    if (value.size() != 4)
      return std::unexpected(prefix + fmt::format("invalid length {}, expected struct RenderedRect with 4 elements",
                                                  value.size()));
    for (std::size_t i = 0; i < 4; ++i) {
      if (!value[i].is_number()) return std::unexpected(prefix + "invalid type, expected f64");
      v[i] = value[i].get<double>();
    }
  } else if (value.is_object()) {
    const char* keys[] = {"x", "y", "width", "height"};
    for (std::size_t i = 0; i < 4; ++i) {
      auto it = value.find(keys[i]);
      if (it == value.end()) return std::unexpected(prefix + fmt::format("missing field `{}`", keys[i]));
      if (!it->is_number()) return std::unexpected(prefix + "invalid type, expected f64");
      v[i] = it->get<double>();
    }
  } else {
    return std::unexpected(prefix + "invalid type, expected struct RenderedRect");
  }
  return RenderedRect{v[0], v[1], v[2], v[3]};
}

bool matches_display_window(std::string_view label, bool visible, const std::vector<std::uint32_t>& known,
                            std::uint32_t preferred) {
  auto n = overlay_number(label);
  return n && visible && listed(known, *n) && *n == preferred;
}

bool is_reveal_window(const shell::App& app, std::string_view label) {
  auto w = app.window(label);
  auto cursor = cursor_display(app);
  return w && cursor && matches_display_window(label, w->visible, known_displays(app), *cursor);
}

bool is_surface_window(const shell::App& app, std::string_view label) {
  auto w = app.window(label);
  if (!w) return false;
  const auto known = known_displays(app);
  auto setup = setup_display(app);
  if (setup && !listed(known, *setup)) setup.reset();
  if (label == "setup") return w->visible && setup.has_value();
  auto preferred = setup ? setup : cursor_display(app);
  return preferred && matches_display_window(label, w->visible, known, *preferred);
}

bool surface_rect_visible(const shell::App& app, std::string_view label, const std::optional<RenderedRect>& rect) {
  if (!rect) return false;
  auto size = logical_size(app, label);
  if (!size) return false;
  const auto& r = *rect;
  const bool finite = std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
  return finite && r.width > 0 && r.height > 0 && size->width > 0 && size->height > 0 && r.x + r.width > 0 &&
         r.x < size->width && r.y + r.height > 0 && r.y < size->height;
}

bool handoff_pending(const shell::App& app, std::string_view window, InstallerHandoff& state) {
  if (!is_reveal_window(app, window) && !is_surface_window(app, window)) return false;
  const auto now = clock_of(settings_of(app)).now();
  std::lock_guard lock(state.mutex);
  return state.pending.has_value() && state.expires_at > now;
}

awaitable<std::expected<void, std::string>> send_ready_receipt(const InstallerHandoffContext& context,
                                                               const ReceiptSettings& settings) {
  base::net::RequestOptions options;
  options.timeout = settings.request_timeout;
  options.connect_timeout = settings.connect_timeout;
  options.max_redirects = 0;
  options.max_body_bytes = 64 * 1024;
  if (options.timeout.count() <= 0) co_return std::unexpected(std::string(kNoReceiptClient));
  nlohmann::ordered_json body{{"channel", context.channel}, {"schema", 1}, {"version", context.version}};
  const std::string url = fmt::format("http://127.0.0.1:{}/ready/{}", context.port, context.nonce);
  for (int attempt = 0; attempt < settings.attempts; ++attempt) {
    if (attempt > 0) co_await clock_of(settings).sleep_for(settings.pause);
    auto sending = base::net::request("POST", url, {{"Content-Type", "application/json"}}, body.dump(), options);
    auto answer = co_await std::move(sending);
    if (answer && answer->ok()) co_return std::expected<void, std::string>{};
  }
  co_return std::unexpected(std::string(kNotDelivered));
}

awaitable<std::expected<bool, std::string>> installer_handoff_ready(shell::App app, std::string window,
                                                                    std::optional<RenderedRect> rect,
                                                                    bool reveal_panel) {
  if (reveal_panel ? !is_reveal_window(app, window) : !is_surface_window(app, window)) co_return false;
  if (!reveal_panel && !surface_rect_visible(app, window, rect)) co_return false;
  auto state = app.try_state<InstallerHandoff>();
  if (!state) co_return false;
  const ReceiptSettings settings = settings_of(app);
  auto claimed = claim(*state, clock_of(settings).now());
  if (!claimed) co_return false;

  std::expected<void, std::string> outcome;
  if (reveal_panel) {
    auto loading = base::async::run_blocking([&] { return auth_token::load_token(app); });
    auto token = co_await std::move(loading);
    if (!token) {
      outcome = std::unexpected(token.error());
    } else if (!*token) {
      outcome = std::unexpected(std::string(kSignInFirst));
    } else if (!settings.open_tray_panel) {
      outcome = std::unexpected(std::string(kPanelDisplayUnavailable));
    } else {
      auto opening = settings.open_tray_panel(app, window);
      auto anchor = co_await std::move(opening);
      if (!anchor) {
        outcome = std::unexpected(anchor.error());
      } else {
        const std::string overlay = "display-" + std::to_string(anchor->display_id);
        auto w = app.window(overlay);
        if (!w)
          outcome = std::unexpected(std::string(kPanelDisplayUnavailable));
        else if (!listed(known_displays(app), anchor->display_id) || !w->visible)
          outcome = std::unexpected(std::string(kPanelNotVisible));
      }
    }
  }
  if (outcome) {
    auto sending = send_ready_receipt(*claimed, settings);
    outcome = co_await std::move(sending);
  }
  finish(*state, *claimed, outcome.has_value());
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return true;
}

std::optional<TrayAnchor> overlay_edge_anchor(const shell::App& app, std::uint32_t display_id) {
  const std::string label = "display-" + std::to_string(display_id);
  auto size = logical_size(app, label);
  if (!size) return std::nullopt;
  const double W = size->width, H = size->height;
  enum class Side { left, right, top, bottom } side = Side::bottom;
  for (const auto& d : app.displays()) {
    if (d.id != display_id) continue;
    const auto& m = d.bounds;
    const auto& w = d.work_area;
    if (w.x > m.x) side = Side::left;
    else if (w.x + w.width < m.x + m.width) side = Side::right;
    else if (w.y > m.y) side = Side::top;
    break;
  }
  TrayAnchor a{display_id, 0, 0, 24, 24};
  switch (side) {
    case Side::left: a.x = -24; a.y = std::max(H / 2 - 12, 0.0); break;
    case Side::right: a.x = W; a.y = std::max(H / 2 - 12, 0.0); break;
    case Side::top: a.x = std::max(W - 32, 8.0); a.y = -24; break;
    case Side::bottom: a.x = std::max(W - 32, 8.0); a.y = H; break;
  }
  return a;
}

}  // namespace app_lib::installer_handoff
