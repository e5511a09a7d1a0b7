#include "app_lib/companion_core/event_receiver/presentation_timing.hpp"
#include "app_lib/companion_core/event_receiver/json_access.hpp"

#include <limits>

#include "base/text/utf8.hpp"

namespace app_lib::companion_core::event_receiver {

using nlohmann::json;

namespace {

using namespace json_access;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMargin = 5000;
constexpr std::uint64_t kFrameExtra = 15000;
constexpr std::uint64_t kInteractionExtra = 122000;
constexpr std::uint64_t kMinimum = 10000;
constexpr std::uint64_t kMaximum = 600000;

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

std::optional<std::string_view> kind_of(const json& step) {
  const json* k = member(step, "kind");
  if (!k || !k->is_string()) return std::nullopt;
  return std::string_view(k->get_ref<const std::string&>());
}

std::optional<std::uint64_t> transition_of(const json& step) {
  const json* t = member(step, "transition");
  return t ? count(member(*t, "duration_ms")) : std::nullopt;
}

bool one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  for (auto k : kinds)
    if (k == kind) return true;
  return false;
}

const std::string* non_blank(const json& step, std::string_view key) {
  const json* v = member(step, key);
  if (!v || !v->is_string()) return nullptr;
  const auto& s = v->get_ref<const std::string&>();
  return base::text::trim_white_space(s).empty() ? nullptr : &s;
}

std::uint64_t words(std::string_view text) {
  std::uint64_t n = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = base::text::next_code_point(text, pos);
    const bool space = base::text::is_white_space(cp);
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

std::chrono::milliseconds clamp(std::uint64_t total) {
  if (total <= kMinimum) total = kMinimum;
  if (total > kMaximum) total = kMaximum;
  return std::chrono::milliseconds(static_cast<std::int64_t>(total));
}

}  // namespace

std::uint64_t step_duration_estimate(std::optional<std::string_view> kind, std::optional<std::uint64_t> transition) {
  if (!kind) return 0;
  const bool short_kind = one_of(*kind, {"key", "point", "click", "hover", "paste", "highlight"});
  if (!transition) {
    if (short_kind) return 900;
    if (one_of(*kind, {"drag", "draw"})) return 5000;
    if (*kind == "scroll") return 1140;
    return 0;
  }
  if (short_kind) return mul(*transition, 2);
  if (*kind == "drag") return mul(*transition, 4);
  if (one_of(*kind, {"draw", "scroll"})) return mul(*transition, 3);
  if (*kind == "frame") return *transition;
  return 0;
}

std::uint64_t step_text_allowance(const json& step) {
  auto kind = kind_of(step);
  if (kind && one_of(*kind, {"pause", "clear"})) return 0;
  const std::string_view second = kind && one_of(*kind, {"draw", "highlight"}) ? "callout" : "bubble";
  const std::string* text = non_blank(step, "narration");
  if (!text) text = non_blank(step, second);
  if (!text) text = non_blank(step, "bubble");
  if (!text) return 0;
  std::uint64_t allowance = add(mul(words(*text), 750), 12000);
  if (allowance <= 25000) allowance = 25000;
  return add(allowance, 25350);
}

std::uint64_t sum_step_durations(std::uint64_t start, const json& steps) {
  std::uint64_t total = start;
  if (!steps.is_array()) return total;
  for (const json& step : steps) {
    auto kind = kind_of(step);
    total = add(total, step_duration_estimate(kind, transition_of(step)));
    auto hold = count(member(step, "hold_ms"));
    if (!hold) hold = count(member(step, "duration_ms"));
    total = add(total, hold.value_or(0));
    total = add(total, count(member(step, "dwell_ms")).value_or(0));
    if (kind == "frame") total = add(total, kFrameExtra);
    total = add(total, step_text_allowance(step));
  }
  return total;
}

std::chrono::milliseconds completion_ack_timeout(const json& request) {
  std::uint64_t total = kMargin;
  const json* steps = member(request, "steps");
  if (steps && steps->is_array()) {
    total = add(sum_step_durations(0, *steps), kMargin);
    for (const json& step : *steps) {
      auto kind = kind_of(step);
      if (kind && one_of(*kind, {"scroll", "click", "hover", "paste"})) {
        total = add(total, kInteractionExtra);
        break;
      }
    }
  }
  return clamp(total);
}

std::chrono::milliseconds first_paint_ack_timeout(const json& request) {
  const json* steps = member(request, "steps");
  if (!steps || !steps->is_array() || steps->empty()) return clamp(kMargin);
  const json& first = steps->front();
  auto kind = kind_of(first);
  if (kind && one_of(*kind, {"pause", "clear"})) return completion_ack_timeout(json{{"steps", json::array({first})}});
  std::uint64_t total = step_duration_estimate(kind, transition_of(first));
  if (kind == "frame") total = add(total, kFrameExtra);
  return clamp(add(total, kMargin));
}

}  // namespace app_lib::companion_core::event_receiver
