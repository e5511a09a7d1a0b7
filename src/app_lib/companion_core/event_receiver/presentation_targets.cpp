#include "app_lib/companion_core/event_receiver/presentation_targets.hpp"

#include <cmath>
#include <exception>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "app_lib/companion_core/desktop_semantic_registry.hpp"
#include "app_lib/companion_core/desktop_semantics_uia_bounds.hpp"
#include "app_lib/companion_core/desktop_snapshot.hpp"
#include "app_lib/companion_core/event_receiver/json_access.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::event_receiver {

using boost::asio::awaitable;
using nlohmann::json;
using namespace json_access;

namespace {

constexpr std::string_view kStale = "stale_semantic_target";
constexpr std::string_view kUnusable = "window_target_unusable";

std::unexpected<TargetFailure> failure(std::string message, std::string_view kind) {
  return std::unexpected(TargetFailure{std::move(message), std::string(kind)});
}

std::string what_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The first display whose rectangle holds the centre of `bounds` (left and top edges included).
std::optional<std::uint32_t> display_at_centre(const std::vector<TargetDisplay>& displays, const Bounds& bounds) {
  const double cx = bounds.x + bounds.width * 0.5;
  const double cy = bounds.y + bounds.height * 0.5;
  if (std::isnan(cx) || std::isnan(cy)) return std::nullopt;
  for (const TargetDisplay& d : displays) {
    if (d.frame.x <= cx && cx < d.frame.x + d.frame.width && d.frame.y <= cy && cy < d.frame.y + d.frame.height)
      return d.id;
  }
  return std::nullopt;
}

// A blocking lookup on the pool: its answer, or the text of the job's own failure.
template <class F>
awaitable<std::expected<std::invoke_result_t<F&>, std::string>> off_thread(F job) {
  std::exception_ptr error;
  std::optional<std::invoke_result_t<F&>> answer;
  try {
    answer.emplace(co_await base::async::run_blocking(std::move(job)));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) co_return std::unexpected(what_of(error));
  co_return std::move(*answer);
}

struct CacheEntry {
  desktop_actions::SemanticTargetParams target;
  std::optional<bool> background;
  Bounds bounds;
  std::uint32_t display = 0;
};

awaitable<std::expected<void, TargetFailure>> semantic_phase(json& request, const TargetLookups& lookups) {
  const bool single_window = is_single_window_semantic_sequence(request);
  const bool foreground = is_foreground_sequence(request);
  auto listing = off_thread([&] { return lookups.displays(); });
  auto listed = co_await std::move(listing);
  const std::vector<TargetDisplay> displays = listed ? std::move(*listed) : std::vector<TargetDisplay>{};
  json copy = request;
  json* steps = copy.is_object() && copy.contains("steps") ? &copy["steps"] : nullptr;
  if (!steps || !steps->is_array()) co_return failure("semantic target requires presentation steps", kStale);
  std::vector<CacheEntry> cache;
  for (json& step : *steps) {
    const json* held = member(step, "semantic_target");
    if (!held) continue;
    auto target = desktop_actions::read_semantic_target(*held);
    if (!target) co_return failure("invalid semantic target: " + target.error(), kStale);
    const std::string name = text(step, "step_id") ? *text(step, "step_id") : std::string("unknown");
    auto background = validate_step_background(step);
    if (!background) co_return failure(fmt::format("semantic target for step {}: {}", name, background.error()), kStale);
    const CacheEntry* known = nullptr;
    for (const CacheEntry& entry : cache) {
      if (entry.target == *target && entry.background == *background) known = &entry;
    }
    Bounds bounds;
    std::uint32_t display = 0;
    if (known) {
      bounds = known->bounds;
      display = known->display;
    } else {
      if (cache.size() >= kSemanticTargetLimit)
        co_return failure(fmt::format("semantic target limit exceeds {} unique elements", kSemanticTargetLimit), kStale);
      auto looking = off_thread([&, t = *target, b = *background] { return lookups.element_bounds(t, b, single_window, foreground); });
      auto looked = co_await std::move(looking);
      if (!looked) co_return failure("semantic bounds worker failed: " + looked.error(), kStale);
      if (!*looked)
        co_return failure(fmt::format("semantic target for step {} could not be used: {}", name, looked->error()), kStale);
      bounds = **looked;
      auto on = display_at_centre(displays, bounds);
      if (!on) co_return failure(fmt::format("semantic target for step {} is outside active displays", name), kStale);
      display = *on;
      cache.push_back(CacheEntry{*target, *background, bounds, display});
    }
    if (auto placed = validate_step_geometry(step, bounds, display); !placed)
      co_return failure(fmt::format("semantic target for step {}: {}", name, placed.error()), kStale);
  }
  request = std::move(copy);
  co_return std::expected<void, TargetFailure>{};
}

awaitable<std::expected<void, TargetFailure>> keyboard_phase(json& request, const TargetLookups& lookups) {
  std::vector<std::pair<std::size_t, KeyboardTarget>> targets;
  if (const json* steps = member(request, "steps"); steps && steps->is_array()) {
    for (std::size_t i = 0; i < steps->size(); ++i)
      if (auto target = keyboard_step_target((*steps)[i])) targets.emplace_back(i, std::move(*target));
  }
  if (targets.empty()) co_return std::expected<void, TargetFailure>{};
  auto listing = off_thread([&] { return lookups.displays(); });
  auto listed = co_await std::move(listing);
  const std::vector<TargetDisplay> displays = listed ? std::move(*listed) : std::vector<TargetDisplay>{};
  // The step at `index`, when the request still has it.
  auto step_at = [&request](std::size_t index) -> json* {
    json* steps = request.is_object() && request.contains("steps") ? &request["steps"] : nullptr;
    if (!steps || !steps->is_array() || index >= steps->size()) return nullptr;
    return &(*steps)[index];
  };
  for (const auto& [index, target] : targets) {
    if (target.window_id) {
      const std::string& window = *target.window_id;
      auto looking = off_thread([&] { return lookups.window_bounds(window); });
      auto looked = co_await std::move(looking);
      if (!looked) co_return failure("desktop window call failed: " + looked.error(), kUnusable);
      if (!*looked) co_return failure(looked->error(), kUnusable);
      auto on = display_at_centre(displays, **looked);
      if (!on) co_return failure(fmt::format("window {} is not on an active display", window), kUnusable);
      json* step = step_at(index);
      if (!step) co_return failure("presentation step disappeared", kUnusable);
      if (auto placed = validate_step_geometry(*step, **looked, *on); !placed)
        co_return failure(fmt::format("window {}: {}", window, placed.error()), kUnusable);
      if (step->is_object()) (*step)["target_source"] = "window_bounds";
    } else {
      if (displays.empty()) co_return failure("no active display", kUnusable);
      json* step = step_at(index);
      if (!step) co_return failure("presentation step disappeared", kUnusable);
      if (auto placed = validate_step_geometry(*step, displays.front().frame, displays.front().id); !placed)
        co_return failure(placed.error(), kUnusable);
      if (step->is_object()) (*step)["target_source"] = "system";
    }
  }
  co_return std::expected<void, TargetFailure>{};
}

}  // namespace

awaitable<std::expected<void, TargetFailure>> normalise_presentation_targets(json& request, const TargetLookups& lookups) {
  if (has_semantic_steps(request)) {
    auto placing = semantic_phase(request, lookups);
    if (auto placed = co_await std::move(placing); !placed) co_return placed;
  }
  auto placing = keyboard_phase(request, lookups);
  co_return co_await std::move(placing);
}

TargetLookups desktop_target_lookups(std::string execution_id, std::optional<std::string> cli_session_id) {
  namespace bounds = desktop_semantics_uia_bounds;
  TargetLookups lookups;
  lookups.displays = [] {
    std::vector<TargetDisplay> out;
    for (const auto& s : desktop_snapshot::current_screens(*platform::desktop::system_desktop()))
      out.push_back({s.id, Bounds{s.frame.x, s.frame.y, s.frame.width, s.frame.height}});
    return out;
  };
  // The element as its snapshot's owner may address it, re-found in its live window.
  lookups.element_bounds = [owner = desktop_semantic_registry::Owner{std::move(execution_id), std::move(cli_session_id)}](
                               const desktop_actions::SemanticTargetParams& target, std::optional<bool>, bool,
                               bool) -> std::expected<Bounds, std::string> {
    auto desktop = platform::desktop::system_desktop();
    auto valid = bounds::validate_target_window(*desktop, desktop_semantic_registry::SemanticSnapshotRegistry::global(),
                                                target, owner);
    if (!valid) return std::unexpected(valid.error());
    auto located = bounds::locate_element(*desktop, valid->window.hwnd, valid->target);
    if (!located) return std::unexpected(located.error());
    return Bounds{located->x, located->y, located->width, located->height};
  };
  lookups.window_bounds = [](const std::string& window_id) -> std::expected<Bounds, std::string> {
    auto frame = bounds::window_frame_for_id(*platform::desktop::system_desktop(), window_id);
    if (!frame) return std::unexpected(frame.error());
    return Bounds{frame->x, frame->y, frame->width, frame->height};
  };
  return lookups;
}

}  // namespace app_lib::companion_core::event_receiver
