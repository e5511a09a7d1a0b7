#include "app_lib/companion_core/desktop_outcome_prepare_windows.hpp"

#include <cmath>

#include "app_lib/companion_core/desktop_interaction_metrics.hpp"
#include "app_lib/companion_core/desktop_view_moved.hpp"
#include "app_lib/windows_displays.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_outcome_prepare_windows {
namespace {

std::string_view route_id(std::string_view method, std::string_view kind) {
  if (method == kAccessibilityLane.method) {
    if (kind == "press_control") return "ui_automation.press";
    if (kind == "insert_text") return "ui_automation.insert_text";
    return "ui_automation.scroll";
  }
  if (kind == "insert_text") return "physical.paste";
  if (kind == "scroll") return "physical.scroll";
  return "physical.click";
}

struct Kind {
  std::string_view name;
  const desktop_actions::Target& target;
  bool background;
};

Kind kind_of(const desktop_actions::Outcome& outcome) {
  return std::visit(
      [](const auto& o) -> Kind {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, desktop_actions::PressControl>) return {"press_control", o.target, o.background};
        else if constexpr (std::is_same_v<T, desktop_actions::ShowMenu>) return {"show_menu", o.target, o.background};
        else if constexpr (std::is_same_v<T, desktop_actions::InsertText>) return {"insert_text", o.target, o.background};
        else return {"scroll", o.target, o.background};
      },
      outcome);
}

}  // namespace

nlohmann::json outcome_labels(std::string_view kind, const Lane& lane) {
  const auto id = route_id(lane.method, kind);
  const auto p50 = desktop_interaction_metrics::measured_p50_ms(id);
  return {{"outcome", kind},
          {"id", id},
          {"lane", lane.lane},
          {"rank", lane.rank},
          {"moves_system_cursor", lane.moves_system_cursor},
          {"changes_focus", id == "ui_automation.insert_text"},
          {"clipboard_use", kind == "insert_text"},
          {"measured_p50_ms", p50 ? nlohmann::json(*p50) : nlohmann::json(nullptr)},
          {"estimated_latency_ms", lane.moves_system_cursor ? 400 : 175},
          {"capability_revalidation", "before_input"},
          {"availability", "implemented_on_this_platform"},
          {"permission_status", "not_checked"},
          {"permission_status_tool", "desktop_interact look:{what:'state', include:['permissions']}"},
          {"verification_expectation", lane.moves_system_cursor ? "fresh_visual_inspection"
                                                                : "semantic_evidence_or_fresh_visual_inspection"}};
}

std::string_view direction_word(desktop_actions::Direction direction) {
  switch (direction) {
    case desktop_actions::Direction::up: return "up";
    case desktop_actions::Direction::down: return "down";
    case desktop_actions::Direction::left: return "left";
    case desktop_actions::Direction::right: return "right";
  }
  return "down";
}

std::string_view amount_word(desktop_actions::ScrollAmount amount) {
  switch (amount) {
    case desktop_actions::ScrollAmount::line: return "line";
    case desktop_actions::ScrollAmount::page: return "page";
    case desktop_actions::ScrollAmount::edge: return "edge";
    case desktop_actions::ScrollAmount::into_view: return "into_view";
  }
  return "line";
}

nlohmann::json semantic_target_json(const desktop_actions::Target& target) {
  return {{"snapshot_id", target.snapshot_id}, {"element_id", target.element_id}, {"window_id", target.window_id}};
}

std::expected<OutcomeTarget, std::string> validate_outcome_target(
    desktop_semantic_registry::SemanticSnapshotRegistry& registry, std::string_view kind,
    const desktop_actions::Target& target, const desktop_semantic_registry::Owner& owner) {
  auto checked = registry.check_snapshot(target.snapshot_id, target.element_id, owner);
  if (!checked) return std::unexpected(checked.error());
  if (target.window_id != checked->window_id) {
    return std::unexpected(std::string("semantic target window does not match its snapshot"));
  }
  const auto& element = checked->element;
  if (element.no_compare || element.secure || element.enabled == false) {
    return std::unexpected(std::string("outcome target is unreadable, secure, or disabled; inspect fresh UI state"));
  }
  if (!element.bounds) return std::unexpected(std::string("outcome target has no bounds"));
  const auto [x, y, width, height] = *element.bounds;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height) || !(width > 0) ||
      !(height > 0)) {
    return std::unexpected(std::string("outcome target bounds are invalid"));
  }
  Lane lane = kAccessibilityLane;
  if (kind == "show_menu") lane = kPointerLane;
  if (kind == "scroll" && std::ranges::find(element.actions, "scroll") == element.actions.end()) lane = kPointerLane;
  return OutcomeTarget{x, y, width, height, lane};
}

std::expected<nlohmann::json, std::string> prepare_outcome(const PrepareContext& context,
                                                           const desktop_semantic_registry::Owner& owner,
                                                           const desktop_actions::Outcome& outcome) {
  if (auto paused = context.cursor_control.check_execution_not_paused(owner.execution_id); !paused) {
    return std::unexpected(paused.error());
  }
  const auto* scroll = std::get_if<desktop_actions::Scroll>(&outcome);
  if (scroll && (scroll->amount == desktop_actions::ScrollAmount::edge ||
                 scroll->amount == desktop_actions::ScrollAmount::into_view)) {
    return std::unexpected(
        std::string("scrolling to an edge or an element needs a macOS browser page's element; no input was dispatched"));
  }
  const Kind kind = kind_of(outcome);
  nlohmann::json step;
  if (kind.name == "press_control" || kind.name == "show_menu") {
    step["kind"] = "click";
    step["button"] = kind.name == "show_menu" ? "right" : "left";
    step["click_count"] = 1;
  } else if (const auto* insert = std::get_if<desktop_actions::InsertText>(&outcome)) {
    const auto chars = base::text::char_count(insert->text);
    if (chars < 1 || chars > 10000) return std::unexpected(std::string("insert_text requires 1 to 10000 characters"));
    step["kind"] = "paste";
    step["text"] = insert->text;
    step["replace"] = insert->replace;
  } else {
    step["kind"] = "scroll";
    step["direction"] = direction_word(scroll->direction);
    step["amount"] = amount_word(scroll->amount);
  }
  if (kind.background) {
    return std::unexpected(std::string("background is not available on Windows; send the entry without background"));
  }
  auto target = validate_outcome_target(context.registry, kind.name, kind.target, owner);
  if (!target) return std::unexpected(target.error());
  const double cx = target->x + target->width / 2, cy = target->y + target->height / 2;
  std::optional<std::uint32_t> display;
  for (const auto& d : windows_displays::list_displays(context.desktop)) {
    if (d.x <= cx && cx < static_cast<double>(d.x) + d.width && d.y <= cy && cy < static_cast<double>(d.y) + d.height) {
      display = d.id;
      break;
    }
  }
  if (!display) return std::unexpected(std::string("outcome target is outside available displays"));
  step["semantic_target"] = semantic_target_json(kind.target);
  step["global_point"] = {{"x", cx}, {"y", cy}, {"display_id", *display}};
  step["background"] = false;
  return nlohmann::json{{"status", "ready"},
                        {"step", std::move(step)},
                        {"route", outcome_labels(kind.name, target->lane)},
                        {"requires_foreground", true}};
}

void emit_agent_view_moved(shell::App& app, std::string_view execution_id, std::optional<std::uint32_t> display_id,
                           std::uint64_t since_ms) {
  auto payload = desktop_view_moved::agent_view_moved_payload(execution_id, since_ms);
  if (display_id) payload["displayId"] = *display_id;
  (void)app.emit(kAgentViewMovedEvent, payload);
}

}  // namespace app_lib::companion_core::desktop_outcome_prepare_windows
