#include "app_lib/companion_core/event_receiver/captures.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/json/record.hpp"
#include "app_lib/companion_core/prompt_screens.hpp"

namespace app_lib::companion_core::capture_registry {

using nlohmann::json;

namespace {

std::atomic<std::uint64_t> next_capture{1};

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A non-negative integer that fits 32 bits (3.0 is not an integer).
bool is_u32(const json* v) {
  if (!v || !v->is_number_integer()) return false;
  if (!v->is_number_unsigned() && v->get<std::int64_t>() < 0) return false;
  return v->get<std::uint64_t>() <= 0xFFFF'FFFFull;
}

// Drops captures past their time to live, then the oldest beyond the capacity.
void prune(Registry& registry, TimePoint now) {
  auto& list = registry.captures;
  while (!list.empty() && now - list.front()->registered_at >= Registry::kTimeToLive) list.pop_front();
  while (list.size() > Registry::kCapacity) list.pop_front();
}

std::expected<json, std::string> window_context(const json& result) {
  json out = json::object();
  if (const json* window = member(result, "window")) {
    const json* id = member(*window, "window_id");
    const json* frame = member(*window, "frame");
    if (!id || !id->is_string() || !frame || !frame->is_object())
      return std::unexpected(std::string("capture window metadata is invalid"));
    out["window"] = {{"frame", *frame}, {"window_id", *id}};
  } else if (const json* shown = member(result, "shown_windows")) {
    if (!shown->is_array()) return std::unexpected(std::string("capture window metadata is invalid"));
    out["shown_windows"] = *shown;
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> read_capture_result(Registry& registry, const std::string& execution_id,
                                                            const std::optional<std::string>& cli_session_id,
                                                            json& result, TimePoint now) {
  if (!result.is_object()) return std::unexpected(std::string("capture result must be an object"));
  const json* screen = nullptr;
  if (member(result, "displayId")) {
    screen = &result;
  } else if (const json* screens = member(result, "screens"); screens && screens->is_array()) {
    if (screens->size() != 1) return std::unexpected(std::string("capture registration requires exactly one screen"));
    screen = &(*screens)[0];
  } else {
    return std::unexpected(std::string("capture result has neither flat metadata nor screens"));
  }
  if (!is_u32(member(*screen, "displayId")))
    return std::unexpected(std::string("capture result is missing an integer displayId"));
  for (const char* key : {"scaleFactor", "originX", "originY", "widthPx", "heightPx", "scaledWidth", "scaledHeight"}) {
    const json* v = member(*screen, key);
    if (!v || !v->is_number()) return std::unexpected("capture result is missing numeric metadata: " + std::string(key));
  }
  auto positive = [&](const char* key) {
    const double v = (*screen)[key].get<double>();
    return std::isfinite(v) && v > 0;
  };
  for (const char* key : {"scaleFactor", "widthPx", "heightPx", "scaledWidth", "scaledHeight"}) {
    if (!positive(key)) return std::unexpected(std::string("capture dimensions and scaleFactor must be positive"));
  }
  for (const char* key : {"widthPoints", "heightPoints"}) {
    const json* v = member(*screen, key);
    if (v && !(v->is_number() && positive(key))) return std::unexpected(std::string("capture point dimensions must be positive"));
  }
  auto windows = window_context(result);
  if (!windows) return std::unexpected(std::move(windows.error()));

  prompt_screens::PromptScreen prompt;
  prompt.index = is_u32(member(*screen, "index")) ? (*screen)["index"].get<std::uint32_t>() : 0;
  prompt.display_id = (*screen)["displayId"].get<std::uint32_t>();
  prompt.scale_factor = (*screen)["scaleFactor"].get<double>();
  prompt.origin_x = (*screen)["originX"].get<double>();
  prompt.origin_y = (*screen)["originY"].get<double>();
  if (member(*screen, "widthPoints")) prompt.width_points = (*screen)["widthPoints"].get<double>();
  if (member(*screen, "heightPoints")) prompt.height_points = (*screen)["heightPoints"].get<double>();
  prompt.width_px = (*screen)["widthPx"].get<double>();
  prompt.height_px = (*screen)["heightPx"].get<double>();
  prompt.scaled_width = (*screen)["scaledWidth"].get<double>();
  prompt.scaled_height = (*screen)["scaledHeight"].get<double>();

  const std::string id = "c" + std::to_string(next_capture.fetch_add(1));
  const json session = cli_session_id ? json(*cli_session_id) : json(nullptr);
  json context = std::move(*windows);
  context["capture_id"] = id;
  context["execution_id"] = execution_id;
  context["cli_session_id"] = session;
  context["screen"] = json::parse(base::json::to_json(prompt).dump());
  result["capture_id"] = id;
  result["execution_id"] = execution_id;
  result["cli_session_id"] = session;

  auto stored = std::make_shared<StoredCapture>();
  stored->capture_id = id;
  stored->execution_id = execution_id;
  stored->cli_session_id = cli_session_id;
  stored->registered_at = now;
  stored->context = std::move(context);
  registry.captures.push_back(std::move(stored));
  prune(registry, now);
  return id;
}

namespace {

// The capture id of a capture_point / capture_rect / capture_path value (object or array form).
std::optional<std::string> capture_id_of(const json* value) {
  if (!value) return std::nullopt;
  if (const json* id = member(*value, "capture_id"); id && id->is_string()) return id->get<std::string>();
  if (value->is_array() && !value->empty() && (*value)[0].is_string()) return (*value)[0].get<std::string>();
  return std::nullopt;
}

}  // namespace

std::expected<void, CaptureRefusal> register_capture(Registry& registry, json& event, const std::string& execution_id,
                                                     const std::optional<std::string>& cli_session_id, TimePoint now) {
  const json* action = member(event, "action");
  if (!action || !action->is_string() || action->get_ref<const std::string&>() != "presentation.sequence") return {};
  std::vector<std::string> ids;
  auto note = [&](std::optional<std::string> id) {
    if (id && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(std::move(*id));
  };
  if (const json* steps = member(event, "steps"); steps && steps->is_array()) {
    for (const json& step : *steps) {
      for (const char* key : {"capture_point", "capture_rect", "capture_path"}) note(capture_id_of(member(step, key)));
      if (const json* regions = member(step, "exclusion_regions"); regions && regions->is_array()) {
        for (const json& region : *regions) {
          const json* space = member(region, "coordinate_space");
          if (space && space->is_string() && space->get_ref<const std::string&>() == "capture")
            note(capture_id_of(&region));
        }
      }
    }
  }
  if (ids.empty()) return {};
  prune(registry, now);
  json contexts = json::array();
  auto fresh_for = std::chrono::duration_cast<std::chrono::milliseconds>(Registry::kTimeToLive);
  for (const auto& id : ids) {
    std::shared_ptr<const StoredCapture> found;
    for (const auto& c : registry.captures)
      if (c->capture_id == id) found = c;
    if (!found) return std::unexpected(CaptureRefusal{CaptureRefusal::Kind::Unknown, "capture is unknown or expired: " + id});
    if (found->execution_id != execution_id)
      return std::unexpected(
          CaptureRefusal{CaptureRefusal::Kind::ExecutionMismatch, "capture belongs to a different execution: " + id});
    if (found->cli_session_id && found->cli_session_id != cli_session_id)
      return std::unexpected(
          CaptureRefusal{CaptureRefusal::Kind::SessionMismatch, "capture belongs to a different session: " + id});
    contexts.push_back(found->context);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Registry::kTimeToLive - (now - found->registered_at));
    fresh_for = std::min(fresh_for, std::max(left, std::chrono::milliseconds(0)));
  }
  event["capture_contexts"] = std::move(contexts);
  event["_capture_fresh_for_ms"] = static_cast<std::uint64_t>(fresh_for.count());
  return {};
}

}  // namespace app_lib::companion_core::capture_registry
