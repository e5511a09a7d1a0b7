#include "app_lib/lib/first_run_records.hpp"

#include <cmath>

#include "base/json/record.hpp"
#include "app_lib/lib/visual_records.hpp"
#include "app_lib/lib/window_roles.hpp"

namespace app_lib::first_run_geometry {

constexpr auto json_record(const CardRect*) {
  namespace j = base::json;
  using T = CardRect;
  return j::record<T>("CardRect", j::field<&T::x>("x"), j::field<&T::y>("y"), j::field<&T::width>("width"),
                      j::field<&T::height>("height"));
}

}  // namespace app_lib::first_run_geometry

namespace app_lib::lib {

constexpr auto json_record(const PaintGeometry*) {
  namespace j = base::json;
  using T = PaintGeometry;
  return j::record<T>("PaintGeometry", j::field<&T::target>("target"), j::field<&T::window_origin>("windowOrigin"),
                      j::field<&T::viewport>("viewport"), j::field<&T::painted>("painted"));
}

namespace {

nlohmann::ordered_json f64(double value) { return f64_json(value); }

template <class T>
std::expected<T, std::string> arg(const shell::InvokeBody& body, std::string_view command, std::string_view key) {
  if (const auto* v = std::get_if<nlohmann::json>(&body)) return base::json::read_arg<T>(*v, command, key);
  return std::unexpected(shell::required_arg(body, command, key).error());
}

nlohmann::ordered_json optional_u32(const std::optional<std::uint32_t>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

template <std::size_t N>
nlohmann::ordered_json f64_array(const std::array<double, N>& values) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (double v : values) out.push_back(f64(v));
  return out;
}

std::string dump(const nlohmann::ordered_json& v) { return v.dump(); }

}  // namespace

FirstRunRehearsalContext rehearsal_context(const first_run_rehearsal::RehearsalValues& v) {
  return {v.revision,          v.generation != 0, v.generation,   v.dismissed,    v.brand_completed,
          v.account_display_id, v.review_requested, v.review_display_id, v.review_error, v.review_attempt};
}

nlohmann::ordered_json first_run_card_window_json(const FirstRunCardWindow& r) {
  nlohmann::ordered_json card = nlohmann::ordered_json::object();
  card["x"] = f64(r.card.x);
  card["y"] = f64(r.card.y);
  card["width"] = f64(r.card.width);
  card["height"] = f64(r.card.height);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["bounded"] = r.bounded;
  out["displayId"] = optional_u32(r.display_id);
  out["card"] = std::move(card);
  out["viewportX"] = f64(r.viewport_x);
  out["viewportY"] = f64(r.viewport_y);
  out["viewportWidth"] = f64(r.viewport_width);
  out["viewportHeight"] = f64(r.viewport_height);
  return out;
}

std::string serialize_first_run_card_window(const FirstRunCardWindow& r) { return dump(first_run_card_window_json(r)); }

nlohmann::ordered_json card_window_origin_json(const std::optional<CardWindowOrigin>& origin) {
  if (!origin) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["x"] = f64(origin->x);
  out["y"] = f64(origin->y);
  return out;
}

std::string serialize_card_window_origin(const std::optional<CardWindowOrigin>& origin) {
  return dump(card_window_origin_json(origin));
}

nlohmann::ordered_json rehearsal_context_json(const FirstRunRehearsalContext& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["revision"] = c.revision;
  out["enabled"] = c.enabled;
  out["generation"] = c.generation;
  out["dismissed"] = c.dismissed;
  out["brandCompleted"] = c.brand_completed;
  out["accountDisplayId"] = optional_u32(c.account_display_id);
  out["reviewRequested"] = c.review_requested;
  out["reviewDisplayId"] = optional_u32(c.review_display_id);
  out["reviewError"] = c.review_error;
  out["reviewAttempt"] = c.review_attempt;
  return out;
}

std::string serialize_rehearsal_context(const FirstRunRehearsalContext& c) { return dump(rehearsal_context_json(c)); }

nlohmann::ordered_json paint_geometry_json(const PaintGeometry& g) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["target"] = f64_array(g.target);
  out["windowOrigin"] = f64_array(g.window_origin);
  out["viewport"] = f64_array(g.viewport);
  out["painted"] = f64_array(g.painted);
  return out;
}

std::string serialize_paint_geometry(const PaintGeometry& g) { return dump(paint_geometry_json(g)); }

std::expected<CardRect, std::string> read_card_rect(const nlohmann::json& value) {
  return base::json::read<CardRect>(value);
}

std::expected<PaintGeometry, std::string> read_paint_geometry(const nlohmann::json& value) {
  return base::json::read<PaintGeometry>(value);
}

// ---- commands ----

void set_first_run_card_window(shell::Invoke call) {
  constexpr std::string_view command = "set_first_run_card_window";
  auto card_arg = arg<std::optional<CardRect>>(call.body, command, "card");
  if (!card_arg) {
    call.responder.reject(card_arg.error());
    return;
  }
  std::optional<CardRect> card = *card_arg;
  auto prepare_only = arg<bool>(call.body, command, "prepareOnly");
  if (!prepare_only) {
    call.responder.reject(prepare_only.error());
    return;
  }
  if (call.window_label != kSetupLabel) {
    if (auto role = require_overlay_window(call.window_label); !role) {
      call.responder.reject(role.error());
      return;
    }
    if (card) {
      call.responder.reject("Only the setup utility may acquire card geometry");
      return;
    }
  }
  shell::App app = call.app;
  answer_on_main(call.app, call.responder, "Setup window transition was interrupted",
                 [app, label = call.window_label, card, prepare = *prepare_only]() mutable -> shell::InvokeResult {
                   auto r = first_run_geometry::set_card_window(app, label, card, prepare);
                   if (!r) return std::unexpected(r.error());
                   return first_run_card_window_json(*r);
                 });
}

void move_first_run_card_window(shell::Invoke call) {
  constexpr std::string_view command = "move_first_run_card_window";
  auto x = arg<double>(call.body, command, "x");
  if (!x) {
    call.responder.reject(x.error());
    return;
  }
  auto y = arg<double>(call.body, command, "y");
  if (!y) {
    call.responder.reject(y.error());
    return;
  }
  if (call.window_label != kSetupLabel) {
    call.responder.reject("Setup geometry requires the dedicated setup window");
    return;
  }
  constexpr double kLargestStep = 20;
  const auto acceptable = [](double v) { return std::isfinite(v) && std::fabs(v) <= kLargestStep; };
  if (!acceptable(*x) || !acceptable(*y)) {
    call.responder.reject("Invalid setup movement");
    return;
  }
  shell::App app = call.app;
  answer_on_main(call.app, call.responder, "Setup movement was interrupted",
                 [app, label = call.window_label, dx = *x, dy = *y]() mutable -> shell::InvokeResult {
                   auto r = first_run_geometry::move_card_window(app, label, dx, dy);
                   if (!r) return std::unexpected(r.error());
                   return nullptr;
                 });
}

void first_run_card_window_origin(shell::Invoke call) {
  if (call.window_label != kSetupLabel) {
    call.responder.reject("Setup geometry requires the dedicated setup window");
    return;
  }
  shell::App app = call.app;
  answer_on_main(call.app, call.responder, "Setup origin query was interrupted",
                 [app, label = call.window_label]() -> shell::InvokeResult {
                   auto r = first_run_geometry::card_window_origin(app, label);
                   if (!r) return std::unexpected(r.error());
                   return card_window_origin_json(*r);
                 });
}

void first_run_rehearsal_context(shell::Invoke call) {
  auto state = call.app.state<first_run_rehearsal::FirstRunRehearsal>("first_run_rehearsal_context");
  if (!state) {
    call.responder.reject(state.error());
    return;
  }
  call.responder.resolve(rehearsal_context_json(rehearsal_context((*state)->snapshot())));
}

}  // namespace app_lib::lib
