#include "app_lib/companion_core/korvel_browser/request_log.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/log.hpp"

namespace app_lib::companion_core::korvel_browser::request_log {

namespace {

constexpr std::array<std::string_view, 4> kCodes = {"consent_required", "tab_not_handed_over",
                                                    "needs_debugger_unavailable", "internal_page"};
constexpr std::array<std::string_view, 6> kValueKeys = {"fill", "type", "select", "check", "uncheck", "upload"};
constexpr std::array<std::string_view, 13> kMetricOps = {"tabs",     "text",       "hello",      "steps",
                                                         "window",   "settle",     "reload",     "new_tab",
                                                         "navigate", "snapshot",   "close_tabs", "screenshot",
                                                         "activate_tab"};

std::uint64_t whole_ms(base::async::Clock::Duration d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string_view family_of(std::string_view browser) {
  for (auto [name, family] : std::array<std::pair<std::string_view, std::string_view>, 6>{
           {{"Google Chrome", "chrome"},
            {"Microsoft Edge", "edge"},
            {"Brave", "brave"},
            {"Arc", "arc"},
            {"Dia", "dia"},
            {"Chromium", "chromium"}}}) {
    if (browser == name || (browser.size() > name.size() && browser.starts_with(name) && browser[name.size()] == ' '))
      return family;
  }
  return "other";
}

}  // namespace

std::string outcome_label(const Outcome& outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::ok: return "ok";
    case Outcome::Kind::failed: return "failed";
    case Outcome::Kind::refused: return "refused:" + outcome.code;
  }
  return "failed";
}

std::optional<std::string> refusal_code(std::string_view text) {
  for (auto code : kCodes) {
    if (text == code || (text.size() > code.size() && text.starts_with(code) && text[code.size()] == ':'))
      return std::string(code);
  }
  return std::nullopt;
}

void record_browser_call(std::string_view op, std::string_view browser, std::uint64_t bytes_out,
                         std::uint64_t bytes_in, std::uint64_t ms, std::uint64_t fields, const Outcome& outcome,
                         const std::vector<std::pair<std::string, std::uint64_t>>& step_refusals) {
  if (!base::log::enabled(base::log::Level::Info, kMetricsTarget)) return;
  std::string_view shown_op = "other";
  for (auto known : kMetricOps)
    if (op == known) shown_op = known;
  std::string refusals;
  for (const auto& [code, count] : step_refusals) {
    if (!refusals.empty()) refusals += ",";
    refusals += fmt::format("{}:{}", code, count);
  }
  if (refusals.empty()) refusals = "none";
  base::log::info(kMetricsTarget,
                  "browser_ext_call op={} browser={} bytes_out={} bytes_in={} ms={} fields={} status={} "
                  "step_refusals={}",
                  shown_op, family_of(browser), bytes_out, bytes_in, ms, fields, outcome_label(outcome), refusals);
}

RequestLogEntry::RequestLogEntry(base::async::Clock& clock, std::string op, std::uint64_t id,
                                 const nlohmann::json& params)
    : clock_(clock), op_(std::move(op)), id_(id), started_(clock.now()) {
  if (!params.is_object()) return;
  auto steps = params.find("steps");
  if (steps == params.end() || !steps->is_array()) return;
  for (const auto& step : *steps) {
    if (!step.is_object()) continue;
    for (auto key : kValueKeys) {
      if (step.contains(key)) {
        ++fields_;
        break;
      }
    }
  }
}

void RequestLogEntry::set_sent(std::string browser, std::uint64_t bytes_out) {
  browser_ = std::move(browser);
  bytes_out_ = bytes_out;
}

void RequestLogEntry::set_outcome(const std::expected<nlohmann::json, std::string>& outcome, std::uint64_t bytes_in,
                                  std::optional<nlohmann::json> timing) {
  step_refusals_.clear();
  if (!outcome) {
    const std::string& text = outcome.error();
    if (text.starts_with(kUpdateWaiting)) {
      outcome_ = Outcome{Outcome::Kind::refused, "update_waiting"};
    } else if (auto code = refusal_code(text)) {
      outcome_ = Outcome{Outcome::Kind::refused, *code};
    } else {
      outcome_ = Outcome{Outcome::Kind::failed, {}};
    }
  } else {
    outcome_ = Outcome{Outcome::Kind::ok, {}};
    if (op_ == "steps" && outcome->is_object()) {
      auto results = outcome->find("results");
      if (results != outcome->end() && results->is_array()) {
        std::array<std::uint64_t, kCodes.size()> counts{};
        for (const auto& element : *results) {
          if (!element.is_object()) continue;
          auto status = element.find("status");
          if (status != element.end() && status->is_string() && *status == "verified") continue;
          auto reason = element.find("reason");
          if (reason == element.end() || !reason->is_string()) continue;
          if (auto code = refusal_code(reason->get_ref<const std::string&>())) {
            for (std::size_t i = 0; i < kCodes.size(); ++i)
              if (kCodes[i] == *code) ++counts[i];
          }
        }
        for (std::size_t i = 0; i < kCodes.size(); ++i)
          if (counts[i] > 0) step_refusals_.emplace_back(std::string(kCodes[i]), counts[i]);
      }
    }
  }
  bytes_in_ = bytes_in;
  timing_ = std::move(timing);
}

void RequestLogEntry::finish() {
  if (finished_) return;
  finished_ = true;
  if (!browser_) return;
  if (!outcome_) {
    outcome_ = Outcome{Outcome::Kind::failed, {}};
    step_refusals_.clear();
    timing_.reset();
    bytes_in_ = 0;
  }
  const std::uint64_t ms = whole_ms(clock_.now() - started_);
  record_browser_call(op_, *browser_, bytes_out_, bytes_in_, ms, fields_, *outcome_, step_refusals_);
  if (!base::log::enabled(base::log::Level::Info, kLogTarget)) return;
  std::string extension;
  if (timing_ && timing_->is_object()) extension = " extension " + timing_->dump();
  base::log::info(kLogTarget, "korvel browser: {} #{} {} ms {}{}", op_, id_, ms, outcome_label(*outcome_), extension);
}

OperationTimer::OperationTimer(base::async::Clock& clock, std::string op)
    : clock_(clock), op_(std::move(op)), started_(clock.now()) {}

OperationTimer::~OperationTimer() {
  const auto now = clock_.now();
  const auto turn = turn_at_.value_or(now);
  const auto connected = connected_at_.value_or(now);
  if (!base::log::enabled(base::log::Level::Info, kLogTarget)) return;
  base::log::info(kLogTarget,
                  "korvel browser: operation {} {} ms {} (waited {} ms behind another operation, {} ms to connect)",
                  op_, whole_ms(now - started_), ok_ ? "ok" : "failed", whole_ms(turn - started_),
                  whole_ms(connected - turn));
}

}  // namespace app_lib::companion_core::korvel_browser::request_log
