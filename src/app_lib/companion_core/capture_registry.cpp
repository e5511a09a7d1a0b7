#include "app_lib/companion_core/capture_registry.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "app_lib/companion_core/desktop_window_capture.hpp"
#include "base/async/runtime.hpp"

namespace app_lib::companion_core::capture_registry {

using nlohmann::json;

namespace {

// Never reset while the process lives, so capture ids are never reused.
std::atomic<std::uint64_t> g_capture_counter{1};

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_u32(const json* v) {
  if (!v || !v->is_number_integer()) return false;
  if (!v->is_number_unsigned() && v->get<std::int64_t>() < 0) return false;
  return v->get<std::uint64_t>() <= 0xFFFF'FFFFull;
}

bool finite_number(const json* v) { return v && v->is_number() && std::isfinite(v->get<double>()); }

CaptureRegistryError invalid(std::string text) {
  return CaptureRegistryError{CaptureRegistryError::Kind::MetadataInvalid, std::move(text)};
}

// Entries older than the freshness window go; one exactly 30 s old stays.
void prune(CaptureRegistry& registry, TimePoint now) {
  std::erase_if(registry.captures,
                [&](const auto& entry) { return now - entry->registered_at > CaptureRegistry::kTimeToLive; });
}

// The stored window of a capture result: {window_id, frame {x, y, width, height}}.
std::expected<json, CaptureRegistryError> window_metadata(const json& window) {
  const json* id = member(window, "window_id");
  const json* frame = member(window, "frame");
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty() || !frame)
    return std::unexpected(invalid("capture window metadata is invalid"));
  const json *x = member(*frame, "x"), *y = member(*frame, "y"), *w = member(*frame, "width"),
             *h = member(*frame, "height");
  if (!finite_number(x) || !finite_number(y) || !finite_number(w) || !finite_number(h) || w->get<double>() <= 0 ||
      h->get<double>() <= 0)
    return std::unexpected(invalid("capture window metadata is invalid"));
  return json{{"window_id", *id},
              {"frame", {{"x", x->get<double>()}, {"y", y->get<double>()}, {"width", w->get<double>()},
                         {"height", h->get<double>()}}}};
}

// The capture id of a capture_point / capture_rect / capture_path value (object or array form).
std::optional<std::string> capture_id_of(const json* value) {
  if (!value) return std::nullopt;
  if (const json* id = member(*value, "capture_id"); id && id->is_string()) return id->get<std::string>();
  if (value->is_array() && !value->empty() && (*value)[0].is_string()) return (*value)[0].get<std::string>();
  return std::nullopt;
}

}  // namespace

std::string_view CaptureRegistryError::code() const {
  switch (kind) {
    case Kind::Unknown: return "capture_unknown";
    case Kind::ExecutionMismatch: return "capture_execution_mismatch";
    case Kind::SessionMismatch: return "capture_session_mismatch";
    case Kind::MetadataInvalid: return "capture_metadata_invalid";
  }
  return "capture_unknown";
}

std::optional<json> shown_windows_now(platform::desktop::Desktop& desktop) {
  auto records = desktop_window_capture::list_capture_windows(desktop);
  if (!records) return std::nullopt;
  json shown = json::array();
  for (const auto& r : *records) {
    if (r.excluded) continue;
    shown.push_back(json::array({static_cast<std::int64_t>(static_cast<std::int32_t>(r.pid)), r.handle}));
  }
  return shown;
}

boost::asio::awaitable<std::optional<json>> shown_windows_off_lock(std::shared_ptr<platform::desktop::Desktop> desktop,
                                                                  const json& result) {
  if (!desktop || member(result, "window")) co_return std::nullopt;
  try {
    auto listing = base::async::run_blocking([desktop] { return shown_windows_now(*desktop); });
    co_return co_await std::move(listing);
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

std::expected<std::string, CaptureRegistryError> register_capture(CaptureRegistry& registry,
                                                                  const std::string& execution_id,
                                                                  const std::optional<std::string>& cli_session_id,
                                                                  json& result, const std::optional<json>& shown_windows,
                                                                  TimePoint now) {
  prune(registry, now);
  const json* meta = nullptr;
  if (member(result, "displayId")) {
    meta = &result;
  } else if (const json* screens = member(result, "screens"); screens && screens->is_array()) {
    if (screens->size() != 1) return std::unexpected(invalid("capture registration requires exactly one screen"));
    meta = &(*screens)[0];
  } else {
    return std::unexpected(invalid("capture result has neither flat metadata nor screens"));
  }
  if (!is_u32(member(*meta, "displayId"))) return std::unexpected(invalid("capture result is missing an integer displayId"));
  auto number = [&](const char* key) -> std::expected<double, CaptureRegistryError> {
    const json* v = member(*meta, key);
    if (!v || !v->is_number()) return std::unexpected(invalid("capture result is missing numeric metadata: " + std::string(key)));
    return v->get<double>();
  };
  double sizes[5];
  const char* size_keys[5] = {"scaleFactor", "widthPx", "heightPx", "scaledWidth", "scaledHeight"};
  for (int i = 0; i < 5; ++i) {
    auto v = number(size_keys[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    sizes[i] = *v;
  }
  for (double v : sizes) {
    if (!std::isfinite(v) || v <= 0) return std::unexpected(invalid("capture dimensions and scaleFactor must be positive"));
  }
  const double scale = sizes[0];
  auto points = [&](const char* key, double px) {
    const json* v = member(*meta, key);
    return v && v->is_number() ? v->get<double>() : px / scale;
  };
  const double width_points = points("widthPoints", sizes[1]);
  const double height_points = points("heightPoints", sizes[2]);
  if (!std::isfinite(width_points) || width_points <= 0 || !std::isfinite(height_points) || height_points <= 0)
    return std::unexpected(invalid("capture point dimensions must be positive"));
  auto origin_x = number("originX");
  if (!origin_x) return std::unexpected(std::move(origin_x.error()));
  auto origin_y = number("originY");
  if (!origin_y) return std::unexpected(std::move(origin_y.error()));
  json screen = {{"index", 0},
                 {"displayId", (*meta)["displayId"].get<std::uint64_t>()},
                 {"scaleFactor", scale},
                 {"originX", *origin_x},
                 {"originY", *origin_y},
                 {"widthPx", sizes[1]},
                 {"heightPx", sizes[2]},
                 {"widthPoints", width_points},
                 {"heightPoints", height_points},
                 {"scaledWidth", sizes[3]},
                 {"scaledHeight", sizes[4]}};
  std::optional<json> window;
  if (const json* w = member(result, "window")) {
    auto read = window_metadata(*w);
    if (!read) return std::unexpected(std::move(read.error()));
    window = std::move(*read);
  }

  const std::string id = "c" + std::to_string(g_capture_counter.fetch_add(1));
  result["capture_id"] = id;
  result["execution_id"] = execution_id;
  if (cli_session_id) result["cli_session_id"] = *cli_session_id;
  json context = {{"capture_id", id},
                  {"execution_id", execution_id},
                  {"cli_session_id", cli_session_id ? json(*cli_session_id) : json(nullptr)},
                  {"screen", std::move(screen)}};
  if (window) {
    context["window"] = std::move(*window);
  } else if (shown_windows && shown_windows->is_array()) {
    context["shown_windows"] = *shown_windows;
  }
  auto entry = std::make_shared<RegisteredCapture>();
  entry->capture_id = id;
  entry->execution_id = execution_id;
  entry->cli_session_id = cli_session_id;
  entry->registered_at = now;
  entry->context = std::move(context);
  registry.captures.push_back(std::move(entry));
  while (registry.captures.size() > CaptureRegistry::kCapacity) registry.captures.pop_front();
  return id;
}

std::expected<void, CaptureRegistryError> attach_capture_contexts(CaptureRegistry& registry, json& event,
                                                                  const std::string& execution_id,
                                                                  const std::optional<std::string>& cli_session_id,
                                                                  TimePoint now) {
  const json* action = member(event, "action");
  if (!action || !action->is_string() || action->get_ref<const std::string&>() != "presentation.sequence") return {};
  prune(registry, now);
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
          if (space && space->is_string() && space->get_ref<const std::string&>() == "capture") {
            if (const json* id = member(region, "capture_id"); id && id->is_string()) note(id->get<std::string>());
          }
        }
      }
    }
  }
  if (ids.empty()) return {};
  using Ms = std::chrono::milliseconds;
  json contexts = json::array();
  Ms fresh_for = std::chrono::duration_cast<Ms>(CaptureRegistry::kTimeToLive);
  for (const auto& id : ids) {
    auto found = std::ranges::find_if(registry.captures, [&](const auto& c) { return c->capture_id == id; });
    if (found == registry.captures.end())
      return std::unexpected(CaptureRegistryError{CaptureRegistryError::Kind::Unknown, "capture is unknown or expired: " + id});
    const RegisteredCapture& entry = **found;
    if (entry.execution_id != execution_id)
      return std::unexpected(CaptureRegistryError{CaptureRegistryError::Kind::ExecutionMismatch,
                                                  "capture belongs to a different execution: " + id});
    if (entry.cli_session_id && entry.cli_session_id != cli_session_id)
      return std::unexpected(CaptureRegistryError{CaptureRegistryError::Kind::SessionMismatch,
                                                  "capture belongs to a different session: " + id});
    contexts.push_back(entry.context);
    const auto age = now - entry.registered_at;
    const auto left = age >= CaptureRegistry::kTimeToLive ? Ms(0)
                                                          : std::chrono::duration_cast<Ms>(CaptureRegistry::kTimeToLive - age);
    fresh_for = std::min(fresh_for, left);
  }
  apply_target_display_ids(event, contexts);
  event["capture_contexts"] = std::move(contexts);
  event["_capture_fresh_for_ms"] = static_cast<std::uint64_t>(fresh_for.count());
  return {};
}

void apply_target_display_ids(json& event, const json& contexts) {
  if (!contexts.is_array() || contexts.empty() || !event.is_object()) return;
  auto it = event.find("steps");
  if (it == event.end() || !it->is_array()) return;
  for (json& step : *it) {
    for (const char* key : {"capture_point", "capture_rect", "capture_path"}) {
      auto id = capture_id_of(member(step, key));
      if (!id) continue;
      auto context = std::ranges::find_if(contexts, [&](const json& c) {
        const json* cid = member(c, "capture_id");
        return cid && cid->is_string() && cid->get_ref<const std::string&>() == *id;
      });
      if (context == contexts.end()) continue;
      const json* screen = member(*context, "screen");
      const json* display = screen ? member(*screen, "displayId") : nullptr;
      if (!display) continue;
      step["target_display_id"] = *display;
      break;
    }
  }
}

void strip_agent_capture_members(json& event) {
  if (!event.is_object()) return;
  event.erase("capture_contexts");
  event.erase("_capture_fresh_for_ms");
  auto it = event.find("steps");
  if (it == event.end() || !it->is_array()) return;
  for (json& step : *it) {
    if (step.is_object()) step.erase("_expected_native_target");
  }
}

}  // namespace app_lib::companion_core::capture_registry
