#pragma once
// One log line per browser request that reached an extension and one per agent browser
// operation; both write their line when dropped, so abandoned work is logged too.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/clock.hpp"

namespace app_lib::companion_core::korvel_browser::request_log {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::korvel_browser::request_log";
inline constexpr std::string_view kMetricsTarget = "app_lib::companion_core::desktop_interaction_metrics";
inline constexpr std::string_view kUpdateWaiting = "the Korvel browser's extension has an update waiting";

struct Outcome {
  enum class Kind { ok, failed, refused };
  Kind kind = Kind::failed;
  std::string code;  // refused
};

std::string outcome_label(const Outcome& outcome);
// The refusal code an error text carries ("consent_required", "tab_not_handed_over",
// "needs_debugger_unavailable", "internal_page"): the text equals it or begins with it and ":".
std::optional<std::string> refusal_code(std::string_view text);

// The interaction metrics line of one browser call.
void record_browser_call(std::string_view op, std::string_view browser, std::uint64_t bytes_out,
                         std::uint64_t bytes_in, std::uint64_t ms, std::uint64_t fields, const Outcome& outcome,
                         const std::vector<std::pair<std::string, std::uint64_t>>& step_refusals);

class RequestLogEntry {
 public:
  RequestLogEntry(base::async::Clock& clock, std::string op, std::uint64_t id, const nlohmann::json& params);
  RequestLogEntry(const RequestLogEntry&) = delete;
  RequestLogEntry& operator=(const RequestLogEntry&) = delete;
  ~RequestLogEntry() { finish(); }

  void set_sent(std::string browser, std::uint64_t bytes_out);
  void set_outcome(const std::expected<nlohmann::json, std::string>& outcome, std::uint64_t bytes_in,
                   std::optional<nlohmann::json> timing);
  // Writes the metrics and the line once (nothing when no host took the request).
  void finish();

  std::uint64_t fields() const { return fields_; }
  const std::optional<Outcome>& outcome() const { return outcome_; }
  const std::vector<std::pair<std::string, std::uint64_t>>& step_refusals() const { return step_refusals_; }

 private:
  base::async::Clock& clock_;
  std::string op_;
  std::uint64_t id_;
  base::async::Clock::TimePoint started_;
  std::uint64_t fields_ = 0;
  std::optional<std::string> browser_;
  std::uint64_t bytes_out_ = 0;
  std::optional<Outcome> outcome_;
  std::vector<std::pair<std::string, std::uint64_t>> step_refusals_;
  std::optional<nlohmann::json> timing_;
  std::uint64_t bytes_in_ = 0;
  bool finished_ = false;
};

class OperationTimer {
 public:
  OperationTimer(base::async::Clock& clock, std::string op);
  OperationTimer(const OperationTimer&) = delete;
  OperationTimer& operator=(const OperationTimer&) = delete;
  ~OperationTimer();

  void mark_turn() { turn_at_ = clock_.now(); }
  void mark_connected() { connected_at_ = clock_.now(); }
  void set_ok(bool ok) { ok_ = ok; }

 private:
  base::async::Clock& clock_;
  std::string op_;
  base::async::Clock::TimePoint started_;
  std::optional<base::async::Clock::TimePoint> turn_at_;
  std::optional<base::async::Clock::TimePoint> connected_at_;
  bool ok_ = false;
};

}  // namespace app_lib::companion_core::korvel_browser::request_log
