#include "app_lib/companion_core/korvel_browser/window.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "app_lib/companion_core/korvel_browser/operations.hpp"

namespace app_lib::companion_core::korvel_browser::window {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using Reply = std::expected<json, std::string>;

constexpr std::array<std::string_view, 4> kStates = {"normal", "maximized", "fullscreen", "minimized"};
constexpr std::array<std::string_view, 4> kHalves = {"left", "right", "top", "bottom"};

template <std::size_t N>
bool one_of(const json& v, const std::array<std::string_view, N>& list) {
  if (!v.is_string()) return false;
  for (auto s : list)
    if (v.get_ref<const std::string&>() == s) return true;
  return false;
}

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& list) {
  std::string out;
  for (auto s : list) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

const json* given(const json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::int64_t> int64_of(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

// |a - b| <= 16 without overflow.
bool within_16(std::int64_t a, std::int64_t b) {
  std::int64_t d = 0;
  if (__builtin_sub_overflow(a, b, &d)) return false;
  return d >= -16 && d <= 16;
}

json account(const json& reported, const std::optional<std::pair<std::string, std::string>>& placement) {
  json out = json::object();
  if (!reported.is_object()) {
    if (placement) out[placement->first] = placement->second;
    return out;
  }
  if (auto it = reported.find("state"); it != reported.end()) out["window"] = *it;
  if (placement) out[placement->first] = placement->second;
  if (auto it = reported.find("focused"); it != reported.end() && it->is_boolean()) out["in_front"] = *it;
  if (auto it = reported.find("zoom"); it != reported.end() && it->is_number()) {
    const double percent = std::round(it->get<double>() * 100.0);  // halves away from zero
    out["zoom"] = fmt::format("{:.0f}%", percent);
  }
  return out;
}

}  // namespace

std::string int_field_text(const json& object, std::string_view key) {
  if (auto v = int64_of(object, key)) return std::to_string(*v);
  return "?";
}

std::expected<Bounds, std::string> half_bounds(const json& work_area, std::string_view half) {
  const auto l = int64_of(work_area, "left"), t = int64_of(work_area, "top"), w = int64_of(work_area, "width"),
             h = int64_of(work_area, "height");
  if (!l || !t || !w || !h) return std::unexpected(std::string(kUnreadableScreen));
  // L + W - W/2 and T + H - H/2, each step checked.
  auto far_half = [](std::int64_t start, std::int64_t size) -> std::optional<std::int64_t> {
    std::int64_t sum = 0, out = 0;
    if (__builtin_add_overflow(start, size, &sum) || __builtin_sub_overflow(sum, size / 2, &out)) return std::nullopt;
    return out;
  };
  if (half == "left") return Bounds{*l, *t, *w / 2, *h};
  if (half == "top") return Bounds{*l, *t, *w, *h / 2};
  if (half == "right") {
    auto left = far_half(*l, *w);
    if (!left) return std::unexpected(std::string(kUnreadableScreen));
    return Bounds{*left, *t, *w / 2, *h};
  }
  auto top = far_half(*t, *h);
  if (!top) return std::unexpected(std::string(kUnreadableScreen));
  return Bounds{*l, *top, *w, *h / 2};
}

std::pair<std::string, std::string> check_placement(std::string_view half, const Bounds& requested, const json& reply) {
  const json* bounds = nullptr;
  if (reply.is_object())
    if (auto it = reply.find("bounds"); it != reply.end()) bounds = &*it;
  const json empty = json::object();
  const json& b = bounds ? *bounds : empty;
  const auto l = int64_of(b, "left"), t = int64_of(b, "top"), w = int64_of(b, "width"), h = int64_of(b, "height");
  if (l && t && w && h && within_16(*l, requested.left) && within_16(*t, requested.top) &&
      within_16(*w, requested.width) && within_16(*h, requested.height))
    return {"half", std::string(half)};
  return {"not_placed", fmt::format("the window did not fit the {} half exactly: it is {}x{} at {},{}", half,
                                    int_field_text(b, "width"), int_field_text(b, "height"), int_field_text(b, "left"),
                                    int_field_text(b, "top"))};
}

awaitable<Reply> window_operation(json params, std::shared_ptr<OperationContext> context) {
  json request = json::object();
  if (const json* state = given(params, "state")) {
    if (!one_of(*state, kStates)) co_return std::unexpected("state must be one of " + joined(kStates));
    request["state"] = *state;
  }
  std::optional<std::string> half;
  if (const json* h = given(params, "half")) {
    if (!one_of(*h, kHalves)) co_return std::unexpected("half must be one of " + joined(kHalves));
    half = h->get<std::string>();
  }
  if (const json* front = given(params, "front")) {
    if (!front->is_boolean()) co_return std::unexpected(std::string("front must be true or false"));
    request["focused"] = *front;
  }
  if (const json* zoom = given(params, "zoom")) {
    if (!zoom->is_number() || zoom->get<double>() < 25.0 || zoom->get<double>() > 500.0)
      co_return std::unexpected(std::string("zoom must be a percentage from 25 to 500"));
    request["zoom"] = zoom->get<double>() / 100.0;
  }
  if (!half && request.empty()) co_return std::unexpected(std::string("say what to change: state, half, front or zoom"));
  if (request.value("state", "") == "minimized" && request.value("focused", false))
    co_return std::unexpected(std::string("a minimized window cannot be in front"));
  if (half) {
    if (request.contains("state") && request["state"] != "normal")
      co_return std::unexpected(std::string("half places the window at its normal size; leave state out"));
    request["state"] = "normal";
  }

  const operations::TabState state = operations::new_tab_state(*context);
  auto asking = operations::send(context, "window", operations::with_tab_id(state, std::move(request)));
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(reply.error());
  if (!half) co_return account(*reply, std::nullopt);

  const json* work_area = nullptr;
  if (reply->is_object())
    if (auto it = reply->find("work_area"); it != reply->end()) work_area = &*it;
  if (!work_area) co_return std::unexpected(std::string(kNoScreen));
  auto bounds = half_bounds(*work_area, *half);
  if (!bounds) co_return std::unexpected(bounds.error());
  json placing = {{"left", bounds->left}, {"top", bounds->top}, {"width", bounds->width}, {"height", bounds->height}};
  auto moving = operations::send(context, "window", operations::with_tab_id(state, std::move(placing)));
  auto placed = co_await std::move(moving);
  if (!placed) co_return std::unexpected(placed.error());
  co_return account(*placed, check_placement(*half, *bounds, *placed));
}

}  // namespace app_lib::companion_core::korvel_browser::window
