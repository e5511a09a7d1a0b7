#include "app_lib/companion_core/desktop_interaction_metrics.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"

namespace app_lib::companion_core::desktop_interaction_metrics {

namespace {

constexpr std::array<std::string_view, 9> kDesktopPhases = {
    "target_focus",      "native_input",        "verification",         "pointer_motion",      "semantic_action",
    "foreground_total",  "post_action_capture", "presentation_painted", "pointer_consent_wait"};
constexpr std::array<std::string_view, 5> kBrowserPhases = {"browser_dom_scan", "browser_transport",
                                                            "screenshot_transport", "browser_receipt_validation",
                                                            "browser_request_validation"};
constexpr std::array<std::string_view, 11> kRoutes = {
    "files.find",        "physical.click",       "physical.paste",         "physical.scroll",
    "browser.dom.fill",  "browser.dom.press",    "browser.dom.scroll",     "accessibility.press",
    "accessibility.scroll", "accessibility.insert_text", "browser.activate_tab"};
constexpr std::size_t kWindow = 512;
constexpr std::size_t kRouteWindow = 128;

struct InteractionMetrics {
  std::deque<std::uint64_t> durations;
  std::array<std::uint64_t, 4> lanes{};
  std::uint64_t pointer = 0, focus = 0, clipboard = 0, ambiguous = 0, failures = 0;
  std::map<std::string, std::deque<std::uint64_t>, std::less<>> phases;
  std::map<std::string, std::deque<std::uint64_t>, std::less<>> routes;
};

std::mutex g_lock;
InteractionMetrics& metrics() {
  static auto* m = new InteractionMetrics();
  return *m;
}
std::atomic<std::uint64_t> g_requested_retries{0};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

std::uint64_t saturated_ms(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void push(std::deque<std::uint64_t>& ring, std::uint64_t value, std::size_t limit) {
  ring.push_back(value);
  while (ring.size() > limit) ring.pop_front();
}

std::vector<std::uint64_t> values(const std::deque<std::uint64_t>& ring) { return {ring.begin(), ring.end()}; }

bool is_true(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

bool failed(const nlohmann::json& o) {
  if (auto it = o.find("status"); it != o.end() && it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s == "error" || s == "failed" || s == "refused" || s == "cancelled") return true;
  }
  for (const char* key : {"ok", "success"}) {
    if (auto it = o.find(key); it != o.end() && it->is_boolean() && !it->get<bool>()) return true;
  }
  auto error = o.find("error");
  return error != o.end() && !error->is_null();
}

}  // namespace

InteractionMetricsGuard::~InteractionMetricsGuard() { record_failure(*this); }

bool is_tracked_phase(std::string_view name) { return among(kDesktopPhases, name); }
bool is_browser_phase(std::string_view name) { return among(kBrowserPhases, name); }

std::uint64_t percentile(std::vector<std::uint64_t> v, std::uint64_t p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::uint64_t n = v.size();
  const std::uint64_t rank = (n * p + 99) / 100;
  const std::uint64_t index = std::min<std::uint64_t>(rank == 0 ? 0 : rank - 1, n - 1);
  return v[index];
}

void record_interaction(InteractionMetricsGuard& guard, const nlohmann::json& outcome,
                        std::chrono::steady_clock::duration elapsed) {
  if (!guard.armed()) return;
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& o = outcome.is_object() ? outcome : empty;
  std::lock_guard lock(g_lock);
  auto& m = metrics();
  const std::uint64_t ms = saturated_ms(elapsed);
  push(m.durations, ms, kWindow);
  if (auto it = o.find("route_id"); it != o.end() && it->is_string() && among(kRoutes, it->get_ref<const std::string&>()))
    push(m.routes[it->get<std::string>()], ms, kRouteWindow);
  std::size_t lane = 1;
  if (auto it = o.find("lane"); it != o.end() && it->is_string()) {
    const auto& l = it->get_ref<const std::string&>();
    lane = l == "cli_or_api" ? 0 : l == "accessibility" ? 2 : l == "physical_pointer" ? 3 : 1;
  }
  ++m.lanes[lane];
  m.pointer += is_true(o, "moves_system_cursor");
  m.focus += is_true(o, "focus_changed");
  m.clipboard += is_true(o, "clipboard_used");
  if (auto it = o.find("verification_level"); it != o.end() && it->is_string() && *it == "visual") ++m.ambiguous;
  if (failed(o)) ++m.failures;
  if (auto it = o.find("phase_timings_ms"); it != o.end() && it->is_object()) {
    std::map<std::string, std::uint64_t> sorted;
    for (auto p = it->begin(); p != it->end(); ++p) {
      if (!is_tracked_phase(p.key()) || !p->is_number_integer()) continue;
      if (!p->is_number_unsigned() && p->get<std::int64_t>() < 0) continue;
      sorted[p.key()] = p->get<std::uint64_t>();
    }
    for (const auto& [name, v] : sorted) push(m.phases[name], v, kWindow);
  }
  std::string phases = "{";
  for (const auto& [name, ring] : m.phases) {
    if (phases.size() > 1) phases += ", ";
    phases += fmt::format("\"{}\": ({}, {})", name, percentile(values(ring), 50), percentile(values(ring), 95));
  }
  phases += "}";
  base::log::info(kLogTarget,
                  "desktop_interaction_metrics samples={} p50_ms={} p95_ms={} lanes=[{}, {}, {}, {}] pointer={} focus={} "
                  "clipboard={} ambiguous={} failures={} phase_p50_p95_ms={}",
                  m.durations.size(), percentile(values(m.durations), 50), percentile(values(m.durations), 95),
                  m.lanes[0], m.lanes[1], m.lanes[2], m.lanes[3], m.pointer, m.focus, m.clipboard, m.ambiguous,
                  m.failures, phases);
  guard.disarm();
}

void record_failure(InteractionMetricsGuard& guard) {
  if (!guard.armed()) return;
  std::lock_guard lock(g_lock);
  auto& m = metrics();
  ++m.failures;
  base::log::info(kLogTarget, "desktop_interaction_failure failures={}", m.failures);
}

void log_phase(std::string_view name, std::chrono::steady_clock::duration duration) {
  if (!is_tracked_phase(name) && !is_browser_phase(name)) return;
  std::lock_guard lock(g_lock);
  auto& ring = metrics().phases[std::string(name)];
  const std::uint64_t ms = saturated_ms(duration);
  push(ring, ms, kWindow);
  base::log::info(kLogTarget, "desktop_interaction_phase phase={} duration_ms={} p50_ms={} p95_ms={}", name, ms,
                  percentile(values(ring), 50), percentile(values(ring), 95));
}

void log_retry() {
  const std::uint64_t count = g_requested_retries.fetch_add(1) + 1;
  base::log::info(kLogTarget, "desktop_interaction_retry requested_retries={}", count);
}

std::optional<std::uint64_t> route_p50(std::string_view route) {
  std::lock_guard lock(g_lock);
  auto& routes = metrics().routes;
  auto it = routes.find(route);
  if (it == routes.end()) return std::nullopt;
  return percentile(values(it->second), 50);
}

}  // namespace app_lib::companion_core::desktop_interaction_metrics
